#include "app/Updates/UpdateFeed.h"

#include <gtest/gtest.h>

namespace veltovoice {
namespace {

// Standard Base64 of 31, 32 and 33 bytes.
const QString kKey31 = QString(QByteArray(31, '\x11').toBase64());
const QString kKey32 = QString(QByteArray(32, '\x22').toBase64());
const QString kKey33 = QString(QByteArray(33, '\x33').toBase64());

TEST(UpdateFeedTest, AcceptsOnlyASecureAddressWithAHostAndAKeyOf32Bytes) {
  struct Case {
    const char* name;
    QString address;
    QString key;
    bool accepted;
  };
  const Case cases[] = {
      {"valid", "https://updates.example.com/appcast.xml", kKey32, true},
      {"valid with port and query", "https://127.0.0.1:8443/feed.xml?channel=stable", kKey32, true},
      {"plain http", "http://updates.example.com/appcast.xml", kKey32, false},
      {"other scheme", "ftp://updates.example.com/appcast.xml", kKey32, false},
      {"user", "https://me@updates.example.com/appcast.xml", kKey32, false},
      {"user and password", "https://me:secret@updates.example.com/appcast.xml", kKey32, false},
      {"fragment", "https://updates.example.com/appcast.xml#latest", kKey32, false},
      {"empty fragment", "https://updates.example.com/appcast.xml#", kKey32, false},
      {"no host", "https:///appcast.xml", kKey32, false},
      {"relative", "/appcast.xml", kKey32, false},
      {"not an address", "https://updates example.com/appcast.xml", kKey32, false},
      {"empty address", "", kKey32, false},
      {"key of 31 bytes", "https://updates.example.com/appcast.xml", kKey31, false},
      {"key of 33 bytes", "https://updates.example.com/appcast.xml", kKey33, false},
      {"key without padding", "https://updates.example.com/appcast.xml", kKey32.chopped(1), false},
      {"key not Base64", "https://updates.example.com/appcast.xml", QString(43, '*') + "=", false},
      {"empty key", "https://updates.example.com/appcast.xml", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto feed = UpdateFeed::make(c.address, c.key);
    EXPECT_EQ(feed.has_value(), c.accepted);
  }
}

TEST(UpdateFeedTest, KeepsTheAddressAndTheKeyTextUnchanged) {
  const auto feed = UpdateFeed::make("https://updates.example.com:8443/appcast.xml", kKey32);
  ASSERT_TRUE(feed.has_value());
  EXPECT_EQ(feed->url.host(), "updates.example.com");
  EXPECT_EQ(feed->url.toString(), "https://updates.example.com:8443/appcast.xml");
  EXPECT_EQ(feed->publicKey, kKey32);
}

}  // namespace
}  // namespace veltovoice
