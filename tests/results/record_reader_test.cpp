// The strict record reader: both record forms, raw values, and every message with its position.
#include <gtest/gtest.h>

#include <string>

#include "proto/records.hpp"

namespace {
using namespace qv::proto;

// Tests the record readers mainly by their exact results: parsed members, rewritten text, and
// error messages with line and column. A reader returns either a record or an error text, and
// accepts an object with named members or an array in fixed order. Tables of broken documents pin
// each message, with proof_with supplying complete proofs that differ in one member. The later
// tests apply nesting, bad bytes and random damage, where a clean refusal matters more than the
// wording.
constexpr const char* kTask =
    R"({"task_id":"t1","op":"x.op","params":{"a":1},"provider":"p.near"})";

TEST(RecordReader, TaskObjectFormKeepsParamsCompactAndWritesInMemberOrder) {
  // Members are out of order, one is unknown, and white space is everywhere, a line break
  // included.
  auto t = read_task(
      "{ \"provider\" : \"p\",\n \"params\" : { \"a b\" : [ 1 , \" x \" ] , \"c\":null},"
      " \"op\":\"o\", \"extra\": {\"deep\":[true,false,null,-1.5e3]}, \"task_id\":\"t1\" }");
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(t->task_id, "t1");
  // White space between tokens goes, but the spaces inside "a b" and " x " belong to the strings
  // and stay.
  EXPECT_EQ(t->params.text, R"({"a b":[1," x "],"c":null})");
  EXPECT_EQ(write_task(*t),
            R"({"task_id":"t1","op":"o","params":{"a b":[1," x "],"c":null},"provider":"p"})");
}

// A raw value is kept as text, so its inside must be valid JSON too, not just skippable:
// otherwise the written record would not read back.
TEST(RecordReader, RawValuesWithBrokenInsidesAreSyntaxErrors) {
  // In turn: a colon after an array element, a key without a value, and an empty array element.
  // The document around them is valid in each case.
  for (const char* params : {R"([["a",1],"b":"c"])", R"({"a":1,"b"})", R"([1,,2])"}) {
    std::string json =
        std::string(R"({"task_id":"t","op":"o","params":)") + params + R"(,"provider":"p"})";
    auto t = read_task(json);
    ASSERT_FALSE(t) << params;
    EXPECT_EQ(t.error().rfind("syntax error at line 1 column ", 0), 0u) << t.error();
  }
  // The near twin of the first broken text, with the pair properly in braces, must be accepted and
  // survive writing and reading.
  auto ok = read_task(R"(["t","o",[["a",1],{"b":"c"}],"p"])");
  ASSERT_TRUE(ok) << ok.error();
  auto again = read_task(write_task(*ok));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->params.text, ok->params.text);
}

TEST(RecordReader, ArrayFormsAndOptionalMembers) {
  auto t = read_task(R"(["t1","op",[1, 2],"p"])");
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(t->params.text, "[1,2]");
  EXPECT_EQ(t->provider, "p");

  // This record has one member, so its array form is the task in brackets.
  auto open = read_open_session_req(std::string("[") + kTask + "]");
  ASSERT_TRUE(open) << open.error();
  EXPECT_EQ(open->task.op, "x.op");
  auto open_obj = read_open_session_req(std::string(R"({"other":1,"task":)") + kTask + "}");
  ASSERT_TRUE(open_obj) << open_obj.error();
  EXPECT_EQ(open_obj->task, open->task);

  auto tag1 = read_tag1_req(R"({"seq":7,"keystream":"00ff","ot_a":"ab"})");
  ASSERT_TRUE(tag1) << tag1.error();
  EXPECT_EQ(tag1->seq, 7u);
  // A missing proto means "h1", in the object form and, as accepted below, as a left-out last
  // array element.
  EXPECT_EQ(tag1->proto, "h1");
  auto tag1_array = read_tag1_req(R"([18446744073709551615,"00","ab","h2"])");
  ASSERT_TRUE(tag1_array) << tag1_array.error();
  // 18446744073709551615 is the largest u64 and must arrive without rounding.
  EXPECT_EQ(tag1_array->seq, UINT64_MAX);
  EXPECT_EQ(tag1_array->proto, "h2");
  EXPECT_TRUE(read_tag1_req(R"([1,"00","ab"])"));

  auto fetch =
      read_local_fetch_req(R"({"session_id":"s","secret":[["Authorization","Bearer x"]]})");
  ASSERT_TRUE(fetch) << fetch.error();
  // Header lists that are left out read as empty lists and are not an error.
  EXPECT_TRUE(fetch->headers_before.empty());
  EXPECT_EQ(fetch->secret, (HeaderList{{"Authorization", "Bearer x"}}));
  auto fetch_array = read_local_fetch_req(R"(["s",[["A","1"],["B",""]]])");
  ASSERT_TRUE(fetch_array) << fetch_array.error();
  // The second array element is headers_before. An empty header value is kept as it is.
  EXPECT_EQ(fetch_array->headers_before, (HeaderList{{"A", "1"}, {"B", ""}}));

  // Both members are optional, and an explicit null counts the same as a missing one. Any other
  // json value is kept as raw text, so a string keeps its quotes.
  struct HandleCase {
    const char* json;
    std::optional<std::string> output;
    std::optional<std::string> error;
  } handle_cases[] = {
      {"{}", std::nullopt, std::nullopt},
      {R"({"json":null})", std::nullopt, std::nullopt},
      {R"({"json":{"a":1},"error":"x"})", R"({"a":1})", "x"},
      {R"({"error":null,"json":"s"})", R"("s")", std::nullopt},
      {"[]", std::nullopt, std::nullopt},
      {"[3]", "3", std::nullopt},
      {R"([null,"bad"])", std::nullopt, "bad"},
  };
  for (const auto& hc : handle_cases) {
    auto h = read_handle_resp(hc.json);
    ASSERT_TRUE(h) << hc.json << ": " << h.error();
    EXPECT_EQ(h->json ? std::optional(h->json->text) : std::nullopt, hc.output) << hc.json;
    EXPECT_EQ(h->error, hc.error) << hc.json;
  }
}

TEST(RecordReader, EscapedKeysMatchFieldNames) {
  auto t = read_task(R"({"task\u005fid":"t","op":"o","params":0,"provider":"p"})");
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(t->task_id, "t");
  auto dup = read_task(R"({"task_id":"t","task\u005fid":"u","op":"o","params":0,"provider":"p"})");
  ASSERT_FALSE(dup);
  // Column 29 is the closing quote of the second key: an escaped spelling does not hide a
  // duplicate.
  EXPECT_EQ(dup.error(), "duplicate field `task_id` at line 1 column 29");
}

// One row of the error tables. One test compares the whole message, another only its start.
struct ErrorCase {
  const char* name;
  std::string json;
  std::string message;
};

std::string proof_with(const std::string& replaced_member) {
  // A complete proof object in canonical order, with one member's text swapped for another.
  std::string members[] = {R"("v":1)",
                           R"("task_id":"t")",
                           R"("op":"o")",
                           R"("provider":"p")",
                           R"("host":"h")",
                           R"("method":"GET")",
                           R"("path":"/")",
                           R"("headers_before":[])",
                           R"("secret_len":5)",
                           R"("headers_after":[])",
                           R"("tls_version":"TLSv1_3")",
                           R"("cipher":"c")",
                           R"("tls_profile":"tp")",
                           R"("alpn":"h2")",
                           R"("cert_sha256":"cs")",
                           R"("time":1)",
                           R"("status":200)",
                           R"("response_sha256":"r")",
                           R"("body_sha256":"b")",
                           R"("epoch":2)",
                           R"("pubkey":"pk")",
                           R"("sig":"s")"};
  std::string out = "{";
  // The key is the text before the first colon, quotes included, so the replacement may hold more
  // than one member: "status":200,"status":201 swaps in both. Without a colon the whole text is
  // the key, so a bare "time" replaces the time member and its value.
  std::string key = replaced_member.substr(0, replaced_member.find(':'));
  bool first = true;
  for (auto& m : members) {
    // A key that matches no member leaves the proof unchanged.
    std::string text = m.substr(0, m.find(':')) == key ? replaced_member : m;
    if (text.empty()) continue;
    if (!first) out += ",";
    out += text;
    first = false;
  }
  return out + "}";
}

TEST(RecordReader, ProofReadsAndRefusesBadIntegers) {
  auto p = read_proof(proof_with(R"("secret_len":4294967295)"));
  // 4294967295 is 2^32 - 1, the largest value secret_len can hold.
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->secret_len, 4294967295u);
  EXPECT_EQ(p->status, 200);
  EXPECT_EQ(p->sig, "s");
  // Writing it back gives the canonical member order.
  EXPECT_EQ(read_proof(write_proof(*p)).value(), *p);
}

TEST(RecordReader, EveryMessageWithItsPosition) {
  // The column is that of the last character read. In {"task_id":5} the digit is character 12;
  // true ends at 15; a map or sequence is reported at its opening bracket, again 12. A missing
  // member is noticed at the closing brace, and an empty document gives column 0.
  const ErrorCase cases[] = {
      {"missing", R"({"task_id":"t","op":"o","params":1})",
       "missing field `provider` at line 1 column 35"},
      {"duplicate", R"({"task_id":"t","task_id":"u"})",
       "duplicate field `task_id` at line 1 column 24"},
      {"string as integer", R"({"task_id":5})",
       "invalid type: integer `5`, expected a string at line 1 column 12"},
      {"bool", R"({"task_id":true})",
       "invalid type: boolean `true`, expected a string at line 1 column 15"},
      {"null", R"({"task_id":null})", "invalid type: null, expected a string at line 1 column 15"},
      {"map", R"({"task_id":{}})", "invalid type: map, expected a string at line 1 column 12"},
      {"sequence", R"({"task_id":[1]})",
       "invalid type: sequence, expected a string at line 1 column 12"},
      {"root string", R"("x")",
       "invalid type: string \"x\", expected struct Task at line 1 column 3"},
      {"root number", "  42 ",
       "invalid type: integer `42`, expected struct Task at line 1 column 4"},
      {"nested struct type", R"({"task":"t"})",
       "invalid type: string \"t\", expected struct Task at line 1 column 11"},
      {"short array", R"(["t","o",1])",
       "invalid length 3, expected struct Task with 4 elements at line 1 column 11"},
      {"long array", R"(["t","o",1,"p",5])",
       "invalid length 5, expected struct Task with 4 elements at line 1 column 17"},
      {"trailing", std::string(kTask) + " x", "trailing characters at line 1 column 67"},
      {"empty", "", "EOF while parsing a value at line 1 column 0"},
      {"unclosed", "{\"task_id\":\"t\"", "syntax error at line 1 column 14"},
      {"bad literal in unknown member", R"({"zz":tru,"task_id":"t"})",
       "invalid literal at line 1 column 7"},
      {"bad number in unknown member", R"({"zz":[01]})", "invalid number at line 1 column 8"},
      {"second line", "{\n  \"task_id\": 12}",
       "invalid type: integer `12`, expected a string at line 2 column 15"},
      {"long string shown cut", "{\"task_id\":[],\"op\":\"" + std::string(100, 'a') + "\"}",
       "invalid type: sequence, expected a string at line 1 column 12"},
  };
  for (const auto& c : cases) {
    std::string error;
    // This row needs the reader whose task member holds a nested record. Turning the name into a
    // string makes the comparison one of text, not of pointers.
    if (c.name == std::string("nested struct type")) {
      auto r = read_open_session_req(c.json);
      ASSERT_FALSE(r) << c.name;
      error = r.error();
    } else {
      auto r = read_task(c.json);
      ASSERT_FALSE(r) << c.name;
      error = r.error();
    }
    EXPECT_EQ(error, c.message) << c.name;
  }
}

TEST(RecordReader, IntegerFieldMessages) {
  // The overflow rows are one past the limit, such as 65536 for a u16. A fraction is refused even
  // when its value is whole, and so is -0 for an unsigned field. The "no time" row swaps in a bare
  // "time" and then cuts the 7 characters of ,"time" to remove the member altogether.
  const ErrorCase cases[] = {
      {"fraction", proof_with(R"("secret_len":5.0)"),
       "invalid type: floating point `5.0`, expected u32"},
      {"exponent", proof_with(R"("secret_len":5e0)"),
       "invalid type: floating point `5e0`, expected u32"},
      {"negative", proof_with(R"("secret_len":-1)"), "invalid value: integer `-1`, expected u32"},
      {"minus zero", proof_with(R"("time":-0)"), "invalid value: integer `-0`, expected u64"},
      {"u32 overflow", proof_with(R"("v":4294967296)"),
       "invalid value: integer `4294967296`, expected u32"},
      {"u16 overflow", proof_with(R"("status":65536)"),
       "invalid value: integer `65536`, expected u16"},
      {"u64 overflow", proof_with(R"("epoch":18446744073709551616)"),
       "invalid value: integer `18446744073709551616`, expected u64"},
      {"string", proof_with(R"("time":"1")"), "invalid type: string \"1\", expected u64"},
      {"status twice", proof_with(R"("status":200,"status":201)"), "duplicate field `status`"},
      {"no time", proof_with(R"("time")").replace(proof_with(R"("time")").find(",\"time\""), 7, ""),
       "missing field `time`"},
      {"pair too short", proof_with(R"("headers_before":[["a"]])"),
       "invalid length 1, expected a tuple of size 2"},
      {"pair too long", proof_with(R"("headers_before":[["a","b","c"]])"),
       "invalid length 3, expected a tuple of size 2"},
      {"pair not array", proof_with(R"("headers_after":["a"])"),
       "invalid type: string \"a\", expected a tuple of size 2"},
      {"list not array", proof_with(R"("headers_after":{})"),
       "invalid type: map, expected a sequence"},
      {"pair value not string", proof_with(R"("headers_after":[["a",1]])"),
       "invalid type: integer `1`, expected a string"},
      {"short proof array", R"([1,"t"])",
       "invalid length 2, expected struct Proof with 22 elements"},
  };
  for (const auto& c : cases) {
    auto p = read_proof(c.json);
    ASSERT_FALSE(p) << c.name;
    // Only the start is compared, because the column depends on the length of the whole proof.
    EXPECT_EQ(p.error().substr(0, c.message.size()), c.message) << c.name << ": " << p.error();
    EXPECT_NE(p.error().find(" at line 1 column "), std::string::npos) << c.name;
  }
}

TEST(RecordReader, OptionalMembersAndArrayLimits) {
  // Two elements are too few because ot_a is required. The message names the full length of 4,
  // although 3 elements are accepted.
  EXPECT_EQ(read_tag1_req(R"([1,"00"])").error(),
            "invalid length 2, expected struct Tag1Req with 4 elements at line 1 column 8");
  // The proto member may be left out but may not be null, unlike the members of HandleResp.
  EXPECT_EQ(read_tag1_req(R"({"seq":1,"keystream":"00","ot_a":"ab","proto":null})").error(),
            "invalid type: null, expected a string at line 1 column 50");
  EXPECT_EQ(read_local_fetch_req("[]").error(),
            "invalid length 0, expected struct LocalFetchReq with 4 elements at line 1 column 2");
  // An array longer than the record is refused too; extra elements are not skipped as unknown
  // object members are.
  EXPECT_EQ(read_handle_resp(R"([1,"e",3])").error(),
            "invalid length 3, expected struct HandleResp with 2 elements at line 1 column 9");
  EXPECT_EQ(read_handle_resp(R"({"error":5})").error(),
            "invalid type: integer `5`, expected a string at line 1 column 10");
}

TEST(RecordReader, DeepNestingIsRefusedNotOverflowed) {
  std::string deep = R"({"task_id":"t","op":"o","provider":"p","params":)";
  // 5,000 nested arrays must hit the depth limit and return an error instead of using up the
  // stack.
  deep += std::string(5000, '[') + std::string(5000, ']') + "}";
  auto t = read_task(deep);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().substr(0, 24), "recursion limit exceeded") << t.error();
  std::string ok = R"({"task_id":"t","op":"o","provider":"p","params":)";
  // 100 levels must still be read, so the limit has to lie between the two depths.
  ok += std::string(100, '[') + std::string(100, ']') + "}";
  EXPECT_TRUE(read_task(ok));
}

TEST(RecordReader, InvalidUtf8AndBadEscapesAreRefused) {
  // The byte 0xff cannot occur in UTF-8.
  EXPECT_FALSE(read_task("{\"task_id\":\"\xff\",\"op\":\"o\",\"params\":0,\"provider\":\"p\"}"));
  // In this raw string the backslash and x reach the reader as they stand, and JSON has no such
  // escape.
  EXPECT_FALSE(read_task(R"({"task_id":"\x","op":"o","params":0,"provider":"p"})"));
  // A real line break stands inside the string here; JSON allows it only in escaped form.
  EXPECT_FALSE(read_task("{\"task_id\":\"a\nb\",\"op\":\"o\",\"params\":0,\"provider\":\"p\"}"));
}

}  // namespace

namespace {

// Damaged documents must fail with a positioned message (or read), never crash or hang.
TEST(RecordReader, DamagedDocumentsFailCleanly) {
  // The three starting documents have the shapes of a proof, a handle response and a fetch request
  // in array form.
  const std::string seeds[] = {
      proof_with(R"("headers_before":[["a","b\"c"],["d","\u00e9"]])"),
      R"({"json":{"a":[1,2.5e3,-0,true,false,null,"x\\y"]},"error":null,"z":{"k":[{}]}})",
      R"(["sid",[["A","1"]],[],[["B","2"]]])"};
  const char inserts[] = {'"', '\\', '{', '}',  '[',    ']',    ',', ':', '0',
                          '-', 'e',  ' ', '\n', '\x01', '\xff', 'n', 't'};
  // The fixed start value gives the same sequence of damage on each run. Unsigned arithmetic wraps
  // by definition, so the generator is well defined.
  std::uint32_t rng = 12345;
  auto next = [&] { return rng = rng * 1103515245u + 12345u; };
  int failures = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string doc = seeds[round % 3];
    // Each document gets one to three edits: an inserted character, a removed one, or a cut.
    for (int edits = 1 + next() % 3; edits > 0; --edits) {
      // Adding 1 allows an edit at the very end and keeps the divisor above zero once a cut has
      // emptied the document.
      std::size_t at = next() % (doc.size() + 1);
      switch (next() % 3) {
        case 0:
          doc.insert(at, 1, inserts[next() % sizeof inserts]);
          break;
        case 1:
          if (at < doc.size()) doc.erase(at, 1);
          break;
        default:
          doc.resize(at);
          break;
      }
    }
    // Each damaged text goes to all three readers, whichever one its seed was written for. An
    // empty message means that the text was read.
    for (auto msg :
         {read_proof(doc) ? std::string() : read_proof(doc).error(),
          read_handle_resp(doc) ? std::string() : read_handle_resp(doc).error(),
          read_local_fetch_req(doc) ? std::string() : read_local_fetch_req(doc).error()}) {
      if (msg.empty()) continue;
      ++failures;
      EXPECT_NE(msg.find(" at line "), std::string::npos) << doc << " -> " << msg;
    }
  }
  // 3,000 rounds with three readers make 9,000 reads. Requiring more than 3,000 failures shows
  // that the loop really exercised the error paths.
  EXPECT_GT(failures, 3000);
}

}  // namespace

namespace {

TEST(RecordReader, MalformedJsonIsNeverAccepted) {
  const char* docs[] = {
      R"({"task_id":"t" "x","op":"o","params":1,"provider":"p"})",
      R"({"task_id":"t","op":"o","params":1,"provider":"p"}})",
      R"({"task_id":"t","op":"o","params":[1 2],"provider":"p"})",
      R"({"task_id":"t","op":"o","params":[1,],"provider":"p"})",
      R"({"task_id":"t","op":"o","params":1,"provider":"p",})",
      R"({"task_id":"t","op":"o","params":1,"provider":"p"])",
      R"({"task_id":"t","op":"o","params":1 2,"provider":"p"})",
      R"({"task_id" "t","op":"o","params":1,"provider":"p"})",
      R"({"task_id":"t","op":"o","params":{"a" 1},"provider":"p"})",
      R"({"task_id":"t","op":"o","params":{"a":01},"provider":"p"})",
      R"({"task_id":"t","op":"o","params":nul,"provider":"p"})",
      R"({"task_id":"t","op":"o","params":"\q","provider":"p"})",
      R"({"task_id":"t","op":"o","params":1,"provider":"p","zz":[1,}])",
      R"({"task_id":"t","op":"o","params":1,"provider":"p","zz":"\ud800"})",
      R"({"task_id":'t',"op":"o","params":1,"provider":"p"})",
      R"(["t","o",1,"p"] [])",
  };
  for (const char* d : docs) EXPECT_FALSE(read_task(d)) << d;
}

}  // namespace

namespace {

TEST(RecordReader, ResultReqAndBodyBoxForms) {
  // The replacement equals the original member, so this is the unchanged standard proof.
  const std::string proof = proof_with(R"("v":1)");
  // Members are deliberately reversed here, while the array form below depends on the order epk,
  // nonce, ct.
  auto object_form = read_result_req(
      R"({"body_box":{"ct":"Zg==","nonce":"00","epk":"11"},"proof":)" + proof + "}");
  ASSERT_TRUE(object_form) << object_form.error();
  auto array_form = read_result_req("[" + proof + R"(,["11","00","Zg=="]])");
  ASSERT_TRUE(array_form) << array_form.error();
  EXPECT_EQ(array_form->proof, object_form->proof);
  EXPECT_EQ(array_form->body_box.ct, "Zg==");
  EXPECT_EQ(array_form->body_box.epk, "11");
  // The column depends on the length of the proof, so only the first part of the message is
  // compared.
  EXPECT_EQ(read_result_req("[" + proof + R"(,["11","00"]])").error().substr(0, 50),
            "invalid length 2, expected struct BodyBox with 3 e");
  EXPECT_EQ(read_result_req("[" + proof + "]").error().substr(0, 52),
            "invalid length 1, expected struct ResultReq with 2 e");
  // Both members are faulty, and the one that comes first in the text is reported, at the closing
  // bracket in column 11.
  EXPECT_EQ(read_result_req(R"({"proof":[],"body_box":[]})").error(),
            "invalid length 0, expected struct Proof with 22 elements at line 1 column 11");
}

}  // namespace
