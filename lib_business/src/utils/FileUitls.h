#pragma once

#include <string>

class FileUitls {
public:
    // The user's Documents folder, absolute, without a trailing slash.
    static std::string getDocumentPath();
};
