#pragma once
// Where the tests find the files of the checkout they were built from (test data, fuzz seeds).
//
// The paths come from one generated object (tests/CMakeLists.txt), not from a definition on every test's
// compile line, so that the test programs of two checkouts compile alike and a compiler cache serves both.

#include <filesystem>

namespace oxmira::testing {

// The checkout's tests/data folder.
std::filesystem::path testDataFolder();

// The checkout's seed corpus of the fuzz targets, tests/fuzz/corpus.
std::filesystem::path fuzzCorpusFolder();

}  // namespace oxmira::testing
