/*
 * Tests the connector config reader. load returns the whole object with key order kept and appends
 * an empty servers object when absent; it throws ConnectorConfigError for text that is not an
 * object with an object-valued servers, or is not valid UTF-8. registrations returns just the
 * servers map, and an empty object instead of throwing for missing, malformed or non-file paths.
 */
#include "core/connector_config.h"

#include <gtest/gtest.h>

#include "support/support.h"

namespace {

using core::connector_config::ConnectorConfigError;
using core::connector_config::Doc;
using testing_support::TempDir;
using testing_support::write_text;
namespace cc = core::connector_config;

TEST(ConnectorConfig, LoadKeepsEveryKeyAndAddsServersAtTheEnd) {
  TempDir tmp;
  const auto path = tmp / "connector.config.json";
  // A missing file loads as an empty config, not an error.
  EXPECT_EQ(cc::load(path).dump(), R"({"servers":{}})");

  write_text(path, R"({"token": "t", "relay_url": "https://relay", "extra": [1]})");
  EXPECT_EQ(cc::load(path).dump(), R"({"token":"t","relay_url":"https://relay","extra":[1],"servers":{}})");

  write_text(path, R"({"servers": {"b": "http://127.0.0.1:2", "a": "http://127.0.0.1:1"}, "token": "t"})");
  EXPECT_EQ(cc::load(path).dump(), R"({"servers":{"b":"http://127.0.0.1:2","a":"http://127.0.0.1:1"},"token":"t"})");
  EXPECT_EQ(cc::registrations(path).dump(), R"({"b":"http://127.0.0.1:2","a":"http://127.0.0.1:1"})");
}

TEST(ConnectorConfig, MalformedFilesThrowOnLoadAndHoldNoRegistrations) {
  TempDir tmp;
  const auto path = tmp / "connector.config.json";
  for (const std::string text : {"", "{", "[]", "\"servers\"", R"({"servers": []})", R"({"servers": "x"})",
                                 "{\"servers\": {\"a\": \"\xFF\"}}"}) {
    write_text(path, text);
    EXPECT_THROW(cc::load(path), ConnectorConfigError) << text;
    EXPECT_EQ(cc::registrations(path), Doc::object()) << text;
  }
  EXPECT_EQ(cc::registrations(tmp / "missing.json"), Doc::object());
  EXPECT_EQ(cc::registrations(tmp.path()), Doc::object());  // a directory is no file
}

}  // namespace
