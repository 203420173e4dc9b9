// RFC 1321 message digest. Its text form (32 lower-case hex digits) is the upload body's
// Content-MD5 and the upload URL's signature.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

class MD5 {
public:
    MD5();
    explicit MD5(const std::string& text);

    void update(const unsigned char* input, unsigned int length);
    void update(const char* input, unsigned int length);
    MD5& finalize();
    // "" until finalize() has run.
    std::string hexdigest() const;

private:
    void transform(const unsigned char block[64]);

    bool finalized = false;
    unsigned char buffer[64] = {};
    uint32_t count[2] = {0, 0};  // message length in bits, low word first
    uint32_t state[4];
    unsigned char digest[16] = {};
};

std::ostream& operator<<(std::ostream& out, MD5 md5);

std::string md5(const std::string& text);
