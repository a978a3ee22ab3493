// The rows of the library's level table as test parameters: one test case per level, named after
// the level.
#ifndef QELMTLS_TEST_LEVEL_ROWS_HPP
#define QELMTLS_TEST_LEVEL_ROWS_HPP

#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include <qelmtls/levels.hpp>

namespace qelmtls {

inline void PrintTo(const LevelPolicy& row, std::ostream* out) { *out << row.name; }

}  // namespace qelmtls

namespace levelrows {

inline auto every_row() {
    return ::testing::ValuesIn(qelmtls::level_policies().begin(), qelmtls::level_policies().end());
}

inline std::string row_name(const ::testing::TestParamInfo<qelmtls::LevelPolicy>& info) {
    return info.param.name;
}

}  // namespace levelrows

#endif
