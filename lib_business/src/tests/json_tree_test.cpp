/*
 * Checks that cJSON is linked in and parses a one-element array.
 */
#include <gtest/gtest.h>

#include "cJSON.h"

TEST(JsonSmoke, Parses) {
    cJSON* item = cJSON_Parse("[1]");
    ASSERT_NE(item, nullptr);
    cJSON_Delete(item);
}
