// tests/log/stack_trace_test.cc
#include "log/stack_trace.h"

#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace logs {
namespace {

bool inThisFile(const StackTrace::Frame& frame) {
  return frame.file.ends_with("tests/log/stack_trace_test.cc");
}

// Requires: `trace` has frames. Where the innermost frame points.
std::string innermost(const StackTrace& trace) {
  const auto frames = trace.frames();
  return frames.empty() ? "<none>" : frames[0].file + ":" + std::to_string(frames[0].line);
}

std::string here(int line) { return std::string(__FILE__) + ":" + std::to_string(line); }

TEST(StackTrace, StartsAtTheCaller) {
  const StackTrace trace = StackTrace::capture();
  const int line = __LINE__ - 1;
  const auto frames = trace.frames();
  ASSERT_FALSE(frames.empty());
  EXPECT_TRUE(inThisFile(frames[0])) << frames[0].file;
  EXPECT_EQ(frames[0].line, line);
  EXPECT_FALSE(frames[0].function.empty());
  EXPECT_NE(frames[0].address, 0u);
}

__attribute__((noinline)) StackTrace captureSkippingOne() {
  StackTrace trace = StackTrace::capture(1);
  asm volatile("");  // Keeps the call from becoming a tail call.
  return trace;
}

TEST(StackTrace, SkipDropsInnerFrames) {
  const StackTrace trace = captureSkippingOne();
  const int line = __LINE__ - 1;
  EXPECT_EQ(innermost(trace), here(line));
}

constexpr int kFormatHereCaptureLine = __LINE__ + 2;
__attribute__((noinline)) std::string formatHere() {
  const std::string text = StackTrace::capture().format();
  asm volatile("");
  return text;  // NOLINT(performance-no-automatic-move): the test below expects the line as is.
}

TEST(StackTrace, FormatShowsFileLineAddressAndSourceText) {
  const std::string text = formatHere();
  const std::string first = text.substr(0, text.find('\n', text.find('\n') + 1) + 1);
  const std::string prefix =
      std::string(__FILE__) + ":" + std::to_string(kFormatHereCaptureLine) + " (0x";
  EXPECT_EQ(first.substr(0, prefix.size()), prefix) << text;
  EXPECT_NE(
      first.find(")\n\tformatHere: const std::string text = StackTrace::capture().format();\n"),
      std::string::npos)
      << text;
  // The test body calling formatHere follows, named by its short name.
  EXPECT_NE(text.find("\tTestBody: const std::string text = formatHere();\n"), std::string::npos)
      << text;
}

TEST(StackTrace, EndsAtTheThreadStart) {
  StackTrace trace;
  std::thread([&] { trace = StackTrace::capture(); }).join();
  const auto frames = trace.frames();
  ASSERT_FALSE(frames.empty());
  EXPECT_TRUE(inThisFile(frames[0])) << frames[0].file;
  // The runtime's thread start, which has no source, is not listed.
  EXPECT_FALSE(frames.back().file.empty());
  EXPECT_EQ(trace.format().find("???:0"), std::string::npos) << trace.format();
}

TEST(StackTrace, EmptyTraceFormatsAsNothing) { EXPECT_EQ(StackTrace().format(), ""); }

}  // namespace
}  // namespace logs
