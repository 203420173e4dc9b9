/*
 * Gathers bytes in a string up to a fixed capacity, or without bound when none was given. Callers
 * append, check for full, read the bytes and reset, which puts the prefix back. The mLimited flag,
 * not a capacity of zero, tells the two modes apart.
 */
#include "ByteBufOnStdStr.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <stdexcept>
#include <utility>

ByteBufOnStdStr::ByteBufOnStdStr() = default;

ByteBufOnStdStr::ByteBufOnStdStr(unsigned capacity) : mCapacity(capacity), mLimited(true) {}

// mStrBuf is declared before mResetPrefix, so it copies the prefix before the move empties it.
// Keep the members in that order.
ByteBufOnStdStr::ByteBufOnStdStr(std::string prefix) : mStrBuf(prefix), mResetPrefix(std::move(prefix)) {}

ByteBufOnStdStr::ByteBufOnStdStr(std::string prefix, unsigned capacity)
    : mStrBuf(prefix), mResetPrefix(std::move(prefix)), mCapacity(capacity), mLimited(true) {}

ByteBufOnStdStr::~ByteBufOnStdStr() = default;

// Goes negative when the prefix alone exceeds the capacity: capacity 2 with 5 bytes held gives -3.
int ByteBufOnStdStr::restCapacity() const {
    return static_cast<int32_t>(mCapacity - static_cast<uint32_t>(mStrBuf.size()));
}

int ByteBufOnStdStr::append(const char* data, size_t length) {
    if (!mLimited) {
        mStrBuf.append(data, length);
        return static_cast<int>(length);
    }
    const int rest = restCapacity();
    if (rest <= 0) return rest;
    // With capacity 640 and 600 bytes held, an append of 100 stores 40; the caller has to offer
    // the other 60 again after a reset.
    const size_t take = std::min(length, static_cast<size_t>(rest));
    mStrBuf.append(data, take);
    return static_cast<int>(take);
}

// An unlimited buffer reports full even when empty, so a loop that appends until full ends at
// once.
bool ByteBufOnStdStr::isFull() { return !mLimited || mStrBuf.size() >= mCapacity; }

int ByteBufOnStdStr::getRestCapacity() { return mLimited ? restCapacity() : INT_MAX; }

size_t ByteBufOnStdStr::getCurrSize() { return mStrBuf.size(); }

// The pointer is good only until the next append or reset.
const char* ByteBufOnStdStr::getBuf(int& length) {
    length = static_cast<int>(mStrBuf.size());
    return mStrBuf.data();
}

char* ByteBufOnStdStr::getBufCopy(int& length) {
    length = static_cast<int>(mStrBuf.size());
    char* copy = new char[mStrBuf.size() + 1];
    memcpy(copy, mStrBuf.data(), mStrBuf.size());
    copy[mStrBuf.size()] = '\0';
    return copy;
}

void ByteBufOnStdStr::resetBuf() { mStrBuf = mResetPrefix; }

void ByteBufOnStdStr::resetBuf(std::string& prefix) {
    mResetPrefix = prefix;
    mStrBuf = mResetPrefix;
}

char& ByteBufOnStdStr::operator[](int i) {
    if (i < 0 || static_cast<size_t>(i) >= mStrBuf.size()) {
        throw std::out_of_range("ByteBufOnStdStr[i], i(" + std::to_string(i) +
                                ") greater than or equal to mStrBuf size(" + std::to_string(mStrBuf.size()) +
                                ").");
    }
    return mStrBuf[static_cast<size_t>(i)];
}
