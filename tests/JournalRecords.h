// Parameter writes made by hand, for tests that fill a journal directly.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

#include "journal/Journal.h"
#include "parameters/Catalogue.h"

// A write of the catalogued parameter ("PA-5") to slave on /dev/pts/9 at time (UTC ms); the
// journal names the parameter from its group and row.
inline journal::ChangeRecord MakeChange(qint64 time, const char* parameter, std::optional<int32_t> before,
                                        int32_t written, journal::WriteSource source,
                                        journal::WriteResult result, int slave) {
    journal::ChangeRecord c;
    c.timeUtcMs = time;
    c.link = QStringLiteral("/dev/pts/9");
    c.slave = slave;
    ParameterGroup g;
    int row = 0;
    EXPECT_TRUE(FindParameter(parameter, &g, &row)) << parameter;
    c.group = static_cast<int>(g);
    c.row = row;
    c.before = before;
    c.written = written;
    c.source = source;
    c.result = result;
    return c;
}
