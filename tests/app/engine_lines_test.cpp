#include "app/engine_lines.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace qm::app {
namespace {

using nlohmann::json;

// The rows also fix the defaults: a missing "remember" is false, and a missing "node" means the
// same as null.
TEST(EngineLines, CommandsParseToTheirValues) {
  struct Case {
    const char* line;
    Command expected;
  };
  // In a SettingsPatch an absent member stays nullopt, which differs from an explicit false or 0.
  // The period is given in seconds, may have a fraction and is kept in milliseconds: 1.5 becomes
  // 1500 ms.
  const Case cases[] = {
      {R"({"command":"sign_in","site":"https://p","email":"a@b","password":"p w","remember":true})",
       Command::SignIn{"https://p", "a@b", "p w", true}},
      {R"({"command":"sign_in","site":"s","email":"e","password":"p"})", Command::SignIn{"s", "e", "p", false}},
      {R"({"command":"import_subscription","site":"s","link":"Ab12"})", Command::ImportSubscription{"s", "Ab12"}},
      {R"({"command":"import_share_link","link":"vless://x"})", Command::ImportShareLink{"vless://x"}},
      {R"({"command":"refresh_subscription"})", Command::RefreshSubscription{}},
      {R"({"command":"connect"})", Command::Connect{std::nullopt}},
      {R"({"command":"connect","node":null})", Command::Connect{std::nullopt}},
      {R"({"command":"connect","node":"n a"})", Command::Connect{"n a"}},
      {R"({"command":"connect_node","name":"b"})", Command::ConnectNode{"b"}},
      {R"({"command":"disconnect"})", Command::Disconnect{}},
      {R"({"command":"request_speed_test"})", Command::RequestSpeedTest{}},
      {R"({"command":"cancel_speed_test"})", Command::CancelSpeedTest{}},
      {R"({"command":"query_status"})", Command::QueryStatus{}},
      {R"({"command":"update_settings","local_port":18080,"auto_select":false})",
       Command::UpdateSettings{SettingsPatch{std::nullopt, 18080, false, std::nullopt}}},
      {R"({"command":"update_settings","update_period_secs":1.5,"auto_reconnect":true})",
       Command::UpdateSettings{SettingsPatch{std::chrono::milliseconds(1500), std::nullopt, std::nullopt, true}}},
      {R"({"command":"update_settings","update_period_secs":3600})",
       Command::UpdateSettings{SettingsPatch{std::chrono::hours(1), std::nullopt, std::nullopt, std::nullopt}}},
      {R"( {"command":"shutdown"} )", Command::Shutdown{}},
  };
  for (const Case& c : cases) {
    auto parsed = parse_command_line(c.line);
    // Has to stop the test here, because the next line reads the parsed value.
    ASSERT_TRUE(parsed) << c.line << ": " << parsed.error();
    EXPECT_EQ(*parsed, c.expected) << c.line;
  }
}

TEST(EngineLines, BadLinesSayWhy) {
  struct Case {
    const char* line;
    // A fragment the message must contain; the rest of its wording is free.
    const char* error;
  };
  // The port rows sit just outside the 16-bit range: cut down to 16 bits, 65536 would turn into 0
  // and -1 into 65535. A period of 1e300 is refused with the same fragment as a negative one. A
  // "command" that is not a string counts as missing.
  const Case cases[] = {
      {"", "not valid JSON"},
      {"{\"command\":\"shutdown\"", "not valid JSON"},
      {"[1]", "one JSON object"},
      {R"({"node":"a"})", "missing member \"command\""},
      {R"({"command":7})", "missing member \"command\""},
      {R"({"command":"fly"})", "unknown command \"fly\""},
      {R"({"command":"connect","nod":"a"})", "unknown member \"nod\""},
      {R"({"command":"connect","node":3})", "\"node\" must be a string"},
      {R"({"command":"sign_in","site":"s","email":"e"})", "missing member \"password\""},
      {R"({"command":"sign_in","site":"s","email":"e","password":"p","remember":"yes"})", "true or false"},
      {R"({"command":"update_settings","local_port":65536})", "0 to 65535"},
      {R"({"command":"update_settings","local_port":-1})", "0 to 65535"},
      {R"({"command":"update_settings","update_period_secs":-5})", "not negative"},
      {R"({"command":"update_settings","update_period_secs":1e300})", "not negative"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_command_line(c.line);
    // The error text exists only when parsing failed, so a line that parses ends the test here.
    ASSERT_FALSE(parsed) << c.line;
    EXPECT_NE(parsed.error().find(c.error), std::string::npos) << c.line << " -> " << parsed.error();
  }
}

TEST(EngineLines, EventsCarryBothTextsWhereTheRecordHasThem) {
  struct Case {
    Event event;
    const char* expected;
  };
  // Only the address and the id are set; the port 443, tcp, tls and the empty flow in the expected
  // line come from the defaults of Outbound.
  Node usable{"n", Outbound{}, true, NodeStatus::Usable};
  usable.outbound->address = "127.0.0.1";
  usable.outbound->id = "11111111-2222-3333-4444-555555555555";
  // Absent and null are different results here. A status without a node has "node":null and an
  // untimed result has null figures, while a sign-in failure without a message, or a node without
  // an outbound, leaves the members out.
  const Case cases[] = {
      {Event::Status{EngineStatus{"n", true, EngineState::Connected}},
       R"({"event":"status","manual":true,"node":"n","state":"connected"})"},
      {Event::Status{EngineStatus{}}, R"({"event":"status","manual":false,"node":null,"state":"not_configured"})"},
      {Event::ConnectFailed{ConnectFailure::HandshakeFailed},
       R"({"event":"connect_failed","kind":"handshake_failed","text":{"en":"Handshake failed","fa":"دستدهی ناموفق بود"}})"},
      {Event::SubscriptionFailed{SubscriptionErrorKind::Unreachable},
       R"({"event":"subscription_failed","kind":"unreachable","text":{"en":"Site unreachable","fa":"سایت در دسترس نیست"}})"},
      {Event::SignInFailed{SignInError::rejected("bad password")},
       R"({"error":"rejected","event":"sign_in_failed","message":"bad password"})"},
      {Event::SignInFailed{SignInError::unreachable()}, R"({"error":"unreachable","event":"sign_in_failed"})"},
      {Event::Notice{"hello"}, R"({"event":"notice","text":"hello"})"},
      {Event::EngineStopped{}, R"({"event":"engine_stopped"})"},
      // The user id stays out of the line.
      {Event::NodeList{{usable, Node{"x", std::nullopt, false, NodeStatus::IncompleteConfig}}},
       R"({"event":"node_list","nodes":[{"address":"127.0.0.1","flow":"","manual":true,"name":"n","network":"tcp","port":443,"security":"tls","status":"usable","status_text":{"en":"Usable","fa":"قابل استفاده"}},)"
       R"({"manual":false,"name":"x","status":"incomplete_config","status_text":{"en":"Incomplete config","fa":"پیکربندی ناقص"}}]})"},
      {Event::SpeedReport{SpeedReport{{SpeedResult{12, 80.5, "n", false}, SpeedResult{std::nullopt, std::nullopt, "m", true}},
                                      SpeedPick{"n", "picked n"}, 2, 2, true, false}},
       R"({"cancelled":false,"done":2,"event":"speed_report","finished":true,"pick":{"detail":"picked n","name":"n"},)"
       R"("results":[{"latency_ms":12,"name":"n","throughput_mbps":80.5,"timed_out":false},)"
       R"({"latency_ms":null,"name":"m","throughput_mbps":null,"timed_out":true}],"total":2})"},
  };
  for (const Case& c : cases) {
    const std::string line = event_line(c.event);
    // Whole objects are compared, so an extra member fails as surely as a missing one; that is how
    // a user id in the node list would be noticed.
    EXPECT_EQ(json::parse(line), json::parse(c.expected)) << line;
    // A line break inside the text would split one event in two for a reader that takes lines.
    EXPECT_EQ(line.find('\n'), std::string::npos);
  }
  // Kept out of the table because only the start of the English text is fixed here, and the
  // Persian one just has to be there.
  const json web = json::parse(event_line(Event::SignInFailed{SignInError::web_verification()}));
  EXPECT_EQ(web["error"], "web_verification");
  EXPECT_TRUE(web["text"]["en"].get<std::string>().starts_with("This site/account requires web verification"));
  EXPECT_FALSE(web["text"]["fa"].get<std::string>().empty());
}

TEST(EngineLines, InvalidUtf8FromOutsideStillMakesOneLine) {
  // The byte 0xff cannot occur in UTF-8, and the JSON library's dump throws on such input by
  // default, so event_line has to deal with it. accept also rejects invalid UTF-8, so the raw byte
  // must not reach the line.
  const std::string line = event_line(Event::Notice{"bad \xff name"});
  EXPECT_TRUE(json::accept(line)) << line;
}

// Whatever pieces the input arrives in, the same lines come out; a line past the limit is
// reported once and skipped to its end, and the lines after it are read as usual.
TEST(EngineLines, InputIsCutIntoBoundedLines) {
  constexpr std::size_t kLimit = 8;
  struct Case {
    std::string input;
    std::vector<std::string> lines;  // "!" for each line reported as too long
  };
  const Case cases[] = {
      {"a\nbc\n", {"a", "bc"}},
      {"a\n\nb", {"a", "", "b"}},  // the last line needs no end
      {"12345678\n", {"12345678"}},  // exactly at the limit
      {"123456789\nok\n", {"!", "ok"}},
      {"123456789", {"!"}},  // too long and never ended
      {std::string(100, 'x') + "\n" + std::string(9, 'y') + "\nz\n", {"!", "!", "z"}},
      {"crlf\r\n", {"crlf\r"}},  // the "\r" is the reader's to drop
  };
  for (const Case& c : cases) {
    for (std::size_t piece = 1; piece <= c.input.size(); ++piece) {
      SCOPED_TRACE(c.input + " in pieces of " + std::to_string(piece));
      LineCutter cutter(kLimit);
      std::vector<std::string> lines;
      const auto on_line = [&](std::string_view line) {
        EXPECT_LE(line.size(), kLimit);
        lines.emplace_back(line);
      };
      for (std::size_t at = 0; at < c.input.size(); at += piece) {
        cutter.feed(std::string_view(c.input).substr(at, piece), on_line, [&] { lines.emplace_back("!"); });
      }
      cutter.finish(on_line);
      EXPECT_EQ(lines, c.lines);
    }
  }
}

}  // namespace
}  // namespace qm::app
