/*
 * Proves the library links by taking one function's address, never calling it.
 */
#include <gtest/gtest.h>

#include "tarvo.h"

TEST(Records, Placeholder) { EXPECT_NE(TARVO_new_file_t, nullptr); }
