// The engine's events as the pages receive them: each event's name and the exact text of its
// payload, which the pages and the end-to-end tests read.
#include <gtest/gtest.h>

#include "app/page_events.h"

namespace tamberlync::app {
namespace {

// One row of the table: a label for failure messages, the event handed to page_event, and the
// event name and exact payload text it must give.
struct Case {
  const char* what;
  audio::EngineEvent event;
  const char* name;
  const char* payload;
};

TEST(PageEvents, EachEngineEventHasItsNameAndPayload) {
  const Case cases[] = {
      {"started", audio::SoundStarted{"gg:a\"b"}, "sound-started", R"("gg:a\"b")"},
      {"failed", audio::SoundFailed{"file:/tmp/x.mp3", "no audio stream"}, "sound-failed",
       R"({"error":"no audio stream","key":"file:/tmp/x.mp3"})"},
      {"ended", audio::SoundEnded{"\xc3\xa9"}, "sound-ended", "\"\xc3\xa9\""},
      {"lost", audio::DevicesLost{"The cable \u201cCABLE Input\u201d stopped: gone."}, "devices-lost",
       "\"The cable \u201cCABLE Input\u201d stopped: gone.\""},
      {"progress, every field known",
       audio::SoundProgress{{{2.5, "gg:x", false, 0.25}, {3.0, "file:y", true, 1.0}}}, "sound-progress",
       R"([{"duration":2.5,"key":"gg:x","paused":false,"pos":0.25},)"
       R"({"duration":3.0,"key":"file:y","paused":true,"pos":1.0}])"},
      {"progress, length and position unknown", audio::SoundProgress{{{std::nullopt, "a", false, std::nullopt}}},
       "sound-progress", R"([{"duration":null,"key":"a","paused":false,"pos":null}])"},
      {"progress of nothing", audio::SoundProgress{}, "sound-progress", "[]"},
  };
  for (const auto& c : cases) {
    // Tags any failure in this pass with the row's label, so the failing event is named.
    SCOPED_TRACE(c.what);
    auto got = page_event(c.event);
    EXPECT_EQ(got.name, c.name);
    // The payload is compared as dumped text, not as parsed JSON, so spelling counts: quotes
    // inside keys come out escaped, keys appear in the expected order (duration, key, paused,
    // pos), 3.0 keeps its ".0", an unknown duration or position is null, and an empty progress
    // list is "[]".
    EXPECT_EQ(got.payload.dump(), c.payload);
  }
}

}  // namespace
}  // namespace tamberlync::app
