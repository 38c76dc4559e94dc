// Headers that most unit tests include, compiled once per build tree.
#include "product.h"

#include <filesystem>
#include <fstream>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
