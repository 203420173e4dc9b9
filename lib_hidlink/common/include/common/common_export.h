// hidlink exports the common utilities; the other deliverables keep their copies hidden.
#pragma once

#if defined(ZENT_COMMON_EXPORTS)
#define ZENT_COMMON_API __attribute__((visibility("default")))
#else
#define ZENT_COMMON_API
#endif
