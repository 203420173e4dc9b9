// A byte buffer kept in a string, with an optional capacity and a prefix restored by each reset.
// No lock: callers that share one serialise their calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class ByteBufOnStdStr {
public:
    ByteBufOnStdStr();
    explicit ByteBufOnStdStr(unsigned capacity);
    explicit ByteBufOnStdStr(std::string prefix);
    ByteBufOnStdStr(std::string prefix, unsigned capacity);
    virtual ~ByteBufOnStdStr();

    // Appends what fits; returns the count stored (limited: the rest when it is 0 or less).
    int append(const char* data, size_t length);
    bool isFull();
    int getRestCapacity();
    size_t getCurrSize();
    const char* getBuf(int& length);
    // A copy the caller frees with delete[].
    char* getBufCopy(int& length);
    void resetBuf();
    void resetBuf(std::string& prefix);
    // Throws std::out_of_range outside [0, size).
    char& operator[](int i);

private:
    int restCapacity() const;

    std::string mStrBuf;
    std::string mResetPrefix;
    uint32_t mCapacity = 0;
    bool mLimited = false;
};
