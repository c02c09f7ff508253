/*
 * Tests parsing of an XML update feed into release items and choosing the newest one. Every
 * refused feed must throw an UpdateError with code feedInvalid, the error domain and a non-empty
 * log detail.
 */
#include "platform/update/Appcast.h"

#include <string>

#include <gtest/gtest.h>

#include "platform/update/UpdateError.h"

namespace platform {
namespace {

// Builds one release element whose URL is derived from the display version, with length 10 and a
// fixed signature.
std::string release(const std::string& version, const std::string& display) {
  return "<release version=\"" + version + "\" displayVersion=\"" + display +
         "\" url=\"https://updates.example/VeltoVoice-" + display + ".tar.gz\" length=\"10\" signature=\"c2ln\"/>";
}

// Items keep the feed's order, so items[1] is the second element.
TEST(AppcastTest, NewestReleaseIsTheHighestVersionWhereverItStands) {
  const auto items = Appcast::parse("<?xml version=\"1.0\"?><updates>" + release("9", "1.9.0") +
                                    release("10", "1.10.0") + release("2", "1.2.0") + "</updates>");
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[1].fileURL, "https://updates.example/VeltoVoice-1.10.0.tar.gz");
  EXPECT_EQ(items[1].contentLength, 10);
  EXPECT_EQ(items[1].edSignature, "c2ln");
  // Versions compare as numbers, so "10" beats "9" and "2", although as text "9" would sort
  // highest.
  const auto newest = Appcast::newest(items);
  ASSERT_TRUE(newest);
  EXPECT_EQ(newest->versionString, "10");
  EXPECT_EQ(newest->displayVersionString, "1.10.0");
}

TEST(AppcastTest, RefusesFeedsThatAreNotAListOfReleases) {
  struct Case {
    const char* name;
    std::string xml;
  };
  const std::string good = release("2", "1.2.0");
  // Refused are malformed or empty XML, a different root or no release at all, a DOCTYPE with an
  // entity, a missing signature, a plain http URL, a length that is not a positive number, letters
  // in a version, and over-long versions.
  const Case cases[] = {
      {"malformed", "<updates><release"},
      {"empty", ""},
      {"other root", "<feed>" + good + "</feed>"},
      {"no release", "<updates/>"},
      {"entity declaration",
       "<!DOCTYPE updates [<!ENTITY big \"https://evil.example/x.tar.gz\">]><updates>" + good + "</updates>"},
      {"missing signature",
       "<updates><release version=\"2\" displayVersion=\"2\" url=\"https://a.example/x\" length=\"1\"/></updates>"},
      {"plain http archive",
       "<updates><release version=\"2\" displayVersion=\"2\" url=\"http://a.example/x\" length=\"1\" "
       "signature=\"c2ln\"/></updates>"},
      {"length not a number",
       "<updates><release version=\"2\" displayVersion=\"2\" url=\"https://a.example/x\" length=\"12kB\" "
       "signature=\"c2ln\"/></updates>"},
      {"zero length",
       "<updates><release version=\"2\" displayVersion=\"2\" url=\"https://a.example/x\" length=\"0\" "
       "signature=\"c2ln\"/></updates>"},
      {"version with letters", "<updates>" + release("2b", "2") + "</updates>"},
      {"absurdly long version", "<updates>" + release(std::string(5000, '9'), "2") + "</updates>"},
      {"absurdly long display version", "<updates>" + release("2", std::string(200, 'x')) + "</updates>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A feed that parses fails the test, and an exception of any other type escapes and fails it
    // as well.
    try {
      Appcast::parse(c.xml);
      ADD_FAILURE() << "accepted";
    } catch (const UpdateError& error) {
      EXPECT_EQ(error.updateCode(), UpdateError::Code::feedInvalid);
      EXPECT_EQ(error.domain(), UpdateError::kDomain);
      EXPECT_FALSE(error.logDetail().empty());
    }
  }
}

}  // namespace
}  // namespace platform
