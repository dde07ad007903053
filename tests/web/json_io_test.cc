// tests/web/json_io_test.cc
// The render step: content type, and the statuses that carry no body.
#include "web/json_io.h"

#include <array>
#include <string>

#include <gtest/gtest.h>

#include "support/captured_fd.h"
#include "support/recording_sink.h"

namespace {

// Calls renderJson on a context wired straight to a recording sink, with no engine or route
// between them. SetUp points the context at the fixture's request, sink and console, and each test
// then reads the sink to see which head and body were sent.
struct Note {
  std::string Text;
  static constexpr std::array<json::FieldDef, 1> kFields = {
      json::textField<Note, &Note::Text>("text"),
  };
};

class RenderTest : public testing::Test {
 protected:
  support::CapturedFd out_, err_;
  logs::Console console_{{logs::Mode::kRelease, out_.fd(), err_.fd(), false}};
  http::Request request_;
  support::RecordingSink sink_;
  web::RequestContext context_;
  void SetUp() override { context_.reset(&request_, &sink_, &console_, {}); }
};

TEST_F(RenderTest, BodiedStatusSendsJsonWithContentType) {
  web::renderJson(context_, 406, Note{"x"});
  EXPECT_EQ(sink_.status, 406);
  ASSERT_NE(sink_.field("Content-Type"), nullptr);
  EXPECT_EQ(*sink_.field("Content-Type"), "application/json; charset=utf-8");
  // The expected text comes from toJson itself, so this checks that the encoding is passed on
  // whole, not what it looks like.
  EXPECT_EQ(sink_.body, json::toJson(Note{"x"}));
}

TEST_F(RenderTest, BodilessStatusesEncodeNothing) {
  // HTTP allows no body with 1xx, 204 and 304; 100 and 199 are the ends of the 1xx range.
  for (const int status : {100, 199, 204, 304}) {
    // Each pass needs a fresh response and an empty sink, or the head already sent and counted
    // would carry over.
    SetUp();
    sink_ = {};
    web::renderJson(context_, status, Note{"x"});
    EXPECT_EQ(sink_.heads, 1) << status;
    EXPECT_EQ(sink_.status, status);
    EXPECT_EQ(sink_.body, "") << status;
  }
}

TEST_F(RenderTest, KeepsAContentTypeAlreadySet) {
  // Set before rendering, so renderJson finds a type in place and must not put its own over it.
  context_.response().setHeader("Content-Type", "text/x-custom");
  web::renderJson(context_, 200, Note{});
  EXPECT_EQ(*sink_.field("Content-Type"), "text/x-custom");
}

}  // namespace
