#pragma once
// Qt's waiting checks for GoogleTest cases. Qt's own QTRY_* end in QVERIFY/QCOMPARE, which outside
// a QTest run record nothing and only return: a wait that timed out passed the case. These wait the
// same way (the event loop runs) and fail the case through GoogleTest.

#include <QElapsedTimer>
#include <QTest>

#include <gtest/gtest.h>

#undef QTRY_VERIFY_WITH_TIMEOUT
#undef QTRY_COMPARE_WITH_TIMEOUT
#undef QTRY_VERIFY
#undef QTRY_COMPARE

#define ORV_QTRY_LOOP(cond, timeout_ms)                                            \
  for (QElapsedTimer orv_qtry_timer_ = [] {                                         \
         QElapsedTimer t;                                                           \
         t.start();                                                                 \
         return t;                                                                  \
       }();                                                                         \
       !(cond) && orv_qtry_timer_.elapsed() < (timeout_ms);)                        \
  QTest::qWait(10)

#define QTRY_VERIFY_WITH_TIMEOUT(expr, timeout_ms)                                 \
  do {                                                                             \
    ORV_QTRY_LOOP(expr, timeout_ms);                                               \
    ASSERT_TRUE(expr) << "waited " << (timeout_ms) << " ms for " #expr;            \
  } while (false)
#define QTRY_COMPARE_WITH_TIMEOUT(expr, expected, timeout_ms)                      \
  do {                                                                             \
    ORV_QTRY_LOOP((expr) == (expected), timeout_ms);                               \
    ASSERT_EQ(expr, expected) << "waited " << (timeout_ms) << " ms for " #expr;   \
  } while (false)
#define QTRY_VERIFY(expr) QTRY_VERIFY_WITH_TIMEOUT(expr, 5000)
#define QTRY_COMPARE(expr, expected) QTRY_COMPARE_WITH_TIMEOUT(expr, expected, 5000)
