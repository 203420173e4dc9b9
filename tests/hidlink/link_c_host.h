// A host of libhidlink written in C (link_c_host.c), driven by the end-to-end test.
#pragma once

#include <stdbool.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// Registers the C host's text callback, which keeps the last text and answers each one with
// "echo:" and the text.
void cHostRegisterText(void);
// Texts received so far; the last one is copied into out (cut to size - 1 bytes).
int cHostTexts(char* out, size_t size);
// The link and its peer both work, as the C host asks it.
bool cHostLinkWorks(void);

#ifdef __cplusplus
}
#endif
