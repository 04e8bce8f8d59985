// The decoding rules of reply lines, as one table of lines and what each record makes of them.
#include <gtest/gtest.h>

#include <functional>

#include "tui/client/decode.h"

namespace dorv::client {
namespace {

// One row of the decode table: the record field picks which decoder runs, a non-null errorContains
// makes the row a failure case, and check runs only when the line decoded.
struct DecodeCase {
  const char* name;
  std::string line;
  Extra record;                // None: the envelope; Entry or Write: that record
  const char* errorContains;   // nullptr: the line decodes
  // Receives the whole DecodedReply, but only the member that matches record has been set by
  // runCase.
  std::function<void(const DecodedReply&)> check;
};

// Runs exactly one decoder, chosen by c.record, then reads the error text from that decoder's
// std::expected; the row must then either fail with a matching text or succeed and pass its check.
void runCase(const DecodeCase& c) {
  SCOPED_TRACE(c.name);
  DecodedReply d;
  // Only one member of d is filled; the other two stay default-constructed and are never read for
  // this row.
  switch (c.record) {
    case Extra::None: d.env = decodeEnvelope(c.line); break;
    case Extra::Entry: d.entry = decodeHiddenEntry(c.line); break;
    case Extra::Write: d.write = decodeWriteEvent(c.line); break;
  }
  std::string err;
  bool ok = true;
  // The comma expression sets ok to false and copies the error text, but only for the decoder that
  // actually ran.
  if (c.record == Extra::None && !d.env) ok = false, err = d.env.error();
  if (c.record == Extra::Entry && !d.entry) ok = false, err = d.entry.error();
  if (c.record == Extra::Write && !d.write) ok = false, err = d.write.error();
  // An empty errorContains matches any error text, because find("") returns 0. Rows such as "not
  // JSON" and "two values" use this to require only that the line fails, whatever the message.
  if (c.errorContains) {
    EXPECT_FALSE(ok);
    EXPECT_NE(err.find(c.errorContains), std::string::npos) << err;
    return;
  }
  // ASSERT rather than EXPECT, so a failed decode stops the row before check dereferences an empty
  // expected.
  ASSERT_TRUE(ok) << err;
  if (c.check) c.check(d);
}

TEST(Decode, ReplyLines) {
  const DecodeCase cases[] = {
      {"plain envelope", R"({"type":"end","message":"m","ok":true,"freed":3,"total_bytes":42})", Extra::None, nullptr,
       [](const DecodedReply& d) {
         // The envelope is built by position, in the order type, message, ok, freed, total_bytes,
         // matching the row's JSON.
         EXPECT_EQ(*d.env, (envelope{"end", "m", true, 3, 42}));
       }},
      {"keys ignore letter case", R"({"TYPE":"end","Total_Bytes":42,"oK":true})", Extra::None, nullptr,
       [](const DecodedReply& d) { EXPECT_EQ(*d.env, (envelope{"end", "", true, 0, 42})); }},
      {"escaped key still matches", R"({"\u0074ype":"pong"})", Extra::None, nullptr,
       [](const DecodedReply& d) { EXPECT_EQ(d.env->Type, "pong"); }},
      {"missing keys and null are zero", R"({"type":null,"freed":null,"ok":null})", Extra::None, nullptr,
       [](const DecodedReply& d) { EXPECT_EQ(*d.env, envelope{}); }},
      {"unknown keys ignored, entry keys too", R"({"type":"entry","pid":"x","extra":{"a":[1,{"b":null}]}})",
       Extra::None, nullptr, [](const DecodedReply& d) { EXPECT_EQ(d.env->Type, "entry"); }},
      {"last duplicate wins", R"({"type":"a","TYPE":"b"})", Extra::None, nullptr,
       [](const DecodedReply& d) { EXPECT_EQ(d.env->Type, "b"); }},
      {"null after a duplicate leaves the earlier value", R"({"type":"a","type":null})", Extra::None, nullptr,
       [](const DecodedReply& d) { EXPECT_EQ(d.env->Type, "a"); }},
      {"top-level null is an empty record", "null", Extra::None, nullptr,
       [](const DecodedReply& d) { EXPECT_EQ(*d.env, envelope{}); }},
      {"bytes that are not UTF-8 become U+FFFD", "{\"type\":\"a\xff" "b\"}", Extra::None, nullptr,
       [](const DecodedReply& d) { EXPECT_EQ(d.env->Type, "a\xEF\xBF\xBD" "b"); }},
      {"ok must be a boolean", R"({"type":"pong","ok":1})", Extra::None, "\"ok\"", nullptr},
      {"type must be a string", R"({"type":5})", Extra::None, "\"type\"", nullptr},
      {"freed fraction", R"({"freed":1.5})", Extra::None, "not an integer", nullptr},
      {"total_bytes exponent", R"({"total_bytes":1e3})", Extra::None, "not an integer", nullptr},
      {"empty line", "", Extra::None, "empty", nullptr},
      {"not JSON", "hello", Extra::None, "", nullptr},
      {"array, not object", "[1]", Extra::None, "array", nullptr},
      {"string, not object", R"("pong")", Extra::None, "string", nullptr},
      {"two values", R"({"type":"pong"} {})", Extra::None, "", nullptr},
      {"cut-off object", R"({"type":"po)", Extra::None, "", nullptr},

      {"full entry",
       R"({"type":"entry","pid":4242,"fd":7,"mode":"w","size":1048576,"uid":1000,"user":"ann","comm":"app",)"
       R"("cmdline":"app --log x","path":"/var/log/app.log","inode":18446744073709551615,"dev_major":8,)"
       R"("dev_minor":1,"mtime":1700000000,"ok":true})",
       Extra::Entry, nullptr,
       [](const DecodedReply& d) {
         // UINT64_MAX is the inode 18446744073709551615, the top of the unsigned range. The
         // trailing {}, 0, {}, -1 are the four identity fields at their absent values: empty file
         // id, start time 0, empty sighup and allocated -1.
         EXPECT_EQ(*d.entry, (HiddenEntry{4242, 7, "w", 1048576, 1000, "ann", "app", "app --log x",
                                          "/var/log/app.log", UINT64_MAX, 8, 1, 1700000000, {}, 0, {}, -1}));
       }},
      {"entry keys ignore case", R"({"PID":1,"Dev_Major":2,"CmdLine":"c"})", Extra::Entry, nullptr,
       [](const DecodedReply& d) {
         // The keys "PID", "Dev_Major" and "CmdLine" reach these fields, so entry keys match
         // regardless of letter case.
         EXPECT_EQ(d.entry->PID, 1);
         EXPECT_EQ(d.entry->DevMajor, 2);
         EXPECT_EQ(d.entry->Cmdline, "c");
       }},
      {"smallest int64", R"({"mtime":-9223372036854775808})", Extra::Entry, nullptr,
       [](const DecodedReply& d) { EXPECT_EQ(d.entry->Mtime, INT64_MIN); }},
      {"size as a string", R"({"type":"entry","size":"12"})", Extra::Entry, "\"size\"", nullptr},
      {"negative inode", R"({"inode":-1})", Extra::Entry, "negative", nullptr},
      {"inode fraction", R"({"inode":2.5})", Extra::Entry, "not an integer", nullptr},
      {"pid beyond int64", R"({"pid":9223372036854775808})", Extra::Entry, "out of range", nullptr},
      {"pid beyond uint64", R"({"pid":99999999999999999999})", Extra::Entry, "", nullptr},
      {"mode as a number", R"({"mode":420})", Extra::Entry, "\"mode\"", nullptr},
      {"path as an object", R"({"path":{}})", Extra::Entry, "\"path\"", nullptr},

      {"write event", R"({"type":"write","tid":9,"ret":5,"captured":5,"is_writev":true,"data_b64":"aGVsbG8="})",
       Extra::Write, nullptr,
       [](const DecodedReply& d) { EXPECT_EQ(*d.write, (WriteEvent{9, 5, 5, true, "aGVsbG8="})); }},
      {"write without captured and data", R"({"type":"write","tid":9,"ret":5})", Extra::Write, nullptr,
       [](const DecodedReply& d) { EXPECT_EQ(*d.write, (WriteEvent{9, 5, 0, false, ""})); }},
      {"tid as a string", R"({"type":"write","tid":"9"})", Extra::Write, "\"tid\"", nullptr},
      {"is_writev as a number", R"({"is_writev":1})", Extra::Write, "\"is_writev\"", nullptr},
  };
  // All rows run inside one test; the SCOPED_TRACE in runCase names the row that failed.
  for (const auto& c : cases) runCase(c);
}

TEST(Decode, OneParseGivesEnvelopeAndTheAskedRecord) {
  // pid is a string, so the Entry record fails, while the envelope from the same parse still
  // decodes.
  auto d = decodeReply(R"({"type":"entry","pid":"x"})", Extra::Entry);
  ASSERT_TRUE(d.env);
  // The entry failure stays in d.entry and does not spread to d.env.
  EXPECT_FALSE(d.entry);
  // A record of another type than asked is left alone.
  auto w = decodeReply(R"({"type":"entry","tid":"x"})", Extra::Write);
  // The line's type is "entry", so the Write record is never decoded; the bad "tid" is not checked
  // and w.write stays a value.
  EXPECT_TRUE(w.write);
}


// The keys newer daemons add, through the one-pass walk and through the DOM (an object value of an
// unknown key sends a line to the DOM): the same records and the same refusals either way.
TEST(Decode, IdentityKeysOnBothWalks) {
  // One row of the identity-key table. There is no record selector here, because every row is
  // decoded as an entry line by decodeScanLine.
  struct Case {
    const char* name;
    std::string keys;           // inside the entry object, after "type"
    const char* errorContains;  // nullptr: the line decodes
    std::function<void(const HiddenEntry&)> check;
  };
  const Case cases[] = {
      {"all four", R"("file_id":"8:1:131074:1700000000.5","start_time":18446744073709551615,"sighup":"default","allocated":0)",
       nullptr,
       [](const HiddenEntry& e) {
         EXPECT_EQ(e.FileID, "8:1:131074:1700000000.5");
         // start_time takes the full unsigned 64-bit range: 18446744073709551615 is UINT64_MAX.
         EXPECT_EQ(e.StartTime, UINT64_MAX);
         EXPECT_EQ(e.Sighup, "default");
         // An explicit 0 is kept as 0. This differs from the -1 that an absent "allocated" gives
         // in the next rows.
         EXPECT_EQ(e.Allocated, 0);
       }},
      {"keys ignore case", R"("File_ID":"f","START_TIME":7,"SigHup":"ignored","Allocated":4096)", nullptr,
       [](const HiddenEntry& e) {
         EXPECT_EQ(e.FileID, "f");
         EXPECT_EQ(e.StartTime, 7u);
         EXPECT_EQ(e.Sighup, "ignored");
         EXPECT_EQ(e.Allocated, 4096);
       }},
      {"absent: zero values, allocated -1", R"("pid":1)", nullptr,
       [](const HiddenEntry& e) {
         EXPECT_EQ(e.FileID, "");
         EXPECT_EQ(e.StartTime, 0u);
         EXPECT_EQ(e.Sighup, "");
         // allocated alone defaults to -1; the other three identity fields default to empty or
         // zero.
         EXPECT_EQ(e.Allocated, -1);
       }},
      {"null leaves them so", R"("file_id":null,"start_time":null,"sighup":null,"allocated":null)", nullptr,
       [](const HiddenEntry& e) {
         EXPECT_EQ(e.FileID, "");
         // A null value keeps the absent defaults, so allocated is still -1 rather than 0.
         EXPECT_EQ(e.Allocated, -1);
       }},
      {"file_id as a number", R"("file_id":5)", "\"file_id\"", nullptr},
      {"start_time negative", R"("start_time":-1)", "negative", nullptr},
      {"start_time as a string", R"("start_time":"12")", "\"start_time\"", nullptr},
      {"start_time fraction", R"("start_time":1.5)", "not an integer", nullptr},
      {"sighup as a boolean", R"("sighup":true)", "\"sighup\"", nullptr},
      {"allocated as a string", R"("allocated":"0")", "\"allocated\"", nullptr},
      {"allocated beyond int64", R"("allocated":9223372036854775808)", "out of range", nullptr},
  };
  // Each row runs twice. An empty tail keeps the line on the one-pass walk, while the tail ,"x":{}
  // adds an unknown key with an object value, which sends the same line down the DOM walk.
  for (const auto& c : cases) {
    for (const char* tail : {"", R"(,"x":{})"}) {
      SCOPED_TRACE(std::string(c.name) + (*tail ? " (DOM)" : " (one pass)"));
      // For "all four" with the DOM tail, the line reads
      // {"type":"entry","file_id":...,"allocated":0,"x":{}}.
      std::string line = std::string(R"({"type":"entry",)") + c.keys + tail + "}";
      envelope env;
      HiddenEntry entry;
      std::string error;
      // A single call fills env and entry, writes any error text into error, and reports which
      // part failed.
      const ScanLineFault fault = decodeScanLine(line, env, entry, error);
      if (c.errorContains) {
        // A bad identity value is reported as an Entry fault, not as an envelope fault, on both
        // walks.
        EXPECT_EQ(fault, ScanLineFault::Entry);
        EXPECT_NE(error.find(c.errorContains), std::string::npos) << error;
        continue;
      }
      ASSERT_EQ(fault, ScanLineFault::None) << error;
      c.check(entry);
    }
  }
}

}  // namespace
}  // namespace dorv::client
