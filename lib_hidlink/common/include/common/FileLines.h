// Line-by-line reading of a text file.
#pragma once

#include <fstream>
#include <string>

// Opens stream on path when it is not open yet, then reads its next line (line end removed) and
// sets ok to whether that read succeeded; ok is false and the result empty when the file cannot be
// opened. The caller keeps the stream between calls.
std::string getStingFromTxtByLine(const char* path, std::ifstream& stream, bool* ok);
