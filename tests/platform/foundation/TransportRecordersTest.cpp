/*
 * Checks that the scoped recorders capture metrics and kernel trace points submitted during their
 * lifetime, and nothing from before it. Construction starts the capture, so the order of
 * submissions and declarations is part of each test.
 */
#include <gtest/gtest.h>

#include "platform/foundation/HVXKernelTrace.h"
#include "platform/foundation/QLSimpleMetrics.h"

TEST(TransportRecordersTest, SimpleMetricsAreLoggedAndRecordedWhileARecorderLives) {
  QLSubmitSimpleQMTMetric(1, 1);  // before any recorder: goes nowhere but the log
  hvx::ScopedSimpleMetricsRecorder recorder;
  QLSubmitSimpleQMTMetric(2555907, 1500);
  QLSubmitSimpleAggegateMetric("com.vexlo.hvx.link.connected", 3);
  using Kind = hvx::SimpleMetricSubmission::Kind;
  // The list compares in order of submission. A QMT entry leaves the name empty, and an aggregate
  // entry leaves the number at 0.
  EXPECT_EQ(recorder.submissions(), (std::vector<hvx::SimpleMetricSubmission>{
                                        {Kind::QMT, 2555907, "", 1500},
                                        {Kind::Aggregate, 0, "com.vexlo.hvx.link.connected", 3},
                                    }));
}

TEST(TransportRecordersTest, KernelTracePointsReachOnlyALiveRecorder) {
  hvx::kernelTracePoint(0x2B09003C);
  {
    hvx::ScopedKernelTraceRecorder recorder;
    hvx::kernelTracePoint(0x2B090094, 17);
    hvx::kernelTracePoint(722010300, 1, 2, 3, 4);
    // Arguments that were not passed are recorded as 0, so a single 17 becomes {17, 0, 0, 0}.
    EXPECT_EQ(recorder.records(), (std::vector<hvx::KernelTraceRecord>{
                                      {0x2B090094, {17, 0, 0, 0}},
                                      {722010300, {1, 2, 3, 4}},
                                  }));
  }
  // A new recorder starts empty and does not inherit what the one in the closed scope saw.
  hvx::ScopedKernelTraceRecorder later;
  EXPECT_TRUE(later.records().empty());
}
