/*
 * Checks the JSON layer that maps model records to text and back through each record's field
 * table. Reading matches keys exactly first and then without letter case, leaves fields untouched
 * on null or absence except lists, and fails on a wrong type or out-of-range number while still
 * filling the other fields, naming the bad value's path in its error. Writing gives every field in
 * table order, floats in shortest form and strings escaped. Round trips, raw payloads kept for
 * later decoding and reading only the first value of a file are covered too.
 */
#include "internal/pkg/model/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>

#include "internal/pkg/model/model.h"
#include "tests/support/run.h"
#include "tests/support/scratch.h"

// A record of this test only, with two keys that differ only in letter case: the exact key must
// win over the first case-insensitive one. Its table is made the way any module adds a record.
namespace qor::model::testing_only {
// Lower is filled by the key "name" and Upper by "Name", per the table below.
struct TwoKeys {
    std::string Lower;
    std::string Upper;
    int64_t Count = 0;
};
}  // namespace qor::model::testing_only

namespace qor::model {

// Specializes SchemaOf for TwoKeys: a static constexpr field table binding each member pointer to
// its key, in the order fields are tried when no key matches exactly.
template <>
const Schema& SchemaOf<testing_only::TwoKeys>() {
    using R = testing_only::TwoKeys;
    static constexpr FieldDesc kFields[] = {
        Field<&R::Lower>("name"),
        Field<&R::Upper>("Name"),
        Field<&R::Count>("count"),
    };
    static constexpr Schema kSchema{"TwoKeys", kFields};
    return kSchema;
}

namespace {

using testing_only::TwoKeys;

// Drops a result's value and keeps only success or its error, so decoders that return values fit
// the Status-returning cases below.
template <class T>
Status JustStatus(const Result<T>& r) {
    if (!r)
        return std::unexpected(r.error());
    return {};
}

// An exact key match wins; otherwise the first field whose key folds to it gets the value. In
// {"nAmE":"x","Name":"u"}, nAmE matches nothing exactly and folds to "name" first, so Lower is x,
// while Name goes to Upper.
TEST(JsonRead, KeysMatchExactlyFirstThenWithoutCase) {
    struct Case {
        const char* json;
        const char* lower;
        const char* upper;
    };
    const Case cases[] = {
        {R"({"name":"a"})", "a", ""},
        {R"({"Name":"a"})", "", "a"},
        {R"({"NAME":"a"})", "a", ""},              // no exact match: the first field that folds
        {R"({"Name":"u","name":"l"})", "l", "u"},  // each key its own field, whatever the order
        {R"({"nAmE":"x","Name":"u"})", "x", "u"},
        {R"({"other":"z","nam":"z"})", "", ""},  // unknown keys are ignored
    };
    for (const Case& c : cases) {
        TwoKeys r;
        ASSERT_TRUE(Decode(c.json, r)) << c.json;
        EXPECT_EQ(r.Lower, c.lower) << c.json;
        EXPECT_EQ(r.Upper, c.upper) << c.json;
    }
}

TEST(JsonRead, RecordKeysIgnoreCaseIncludingFoldedLetters) {
    AppInfoStruct app;
    // U+212A KELVIN SIGN folds onto k, U+017F LONG S onto s.
    ASSERT_TRUE(Decode(R"({"PACKAGE":"p","En_Name":"e","ID":7,"pac\u212Aage":"k","de\u017Fcription":"d",)"
                       R"("unknown":{"deep":[1,2,{"x":null}]},"is_installed":"1.0"})",
                       app));
    EXPECT_EQ(app.Package, "k");
    EXPECT_EQ(app.EnName, "e");
    EXPECT_EQ(app.Id, 7);
    EXPECT_EQ(app.Description, "d");
    EXPECT_EQ(app.IsInstalled, "1.0");
}

// Fields are set first so the test can tell untouched from reset: each scalar keeps its prior
// value under null.
TEST(JsonRead, NullAndAbsentLeaveFieldsAsTheyAreButEmptyLists) {
    AppInfoStruct app;
    app.Package = "keep";
    app.Id = 9;
    app.GUI = true;
    app.AppSize = 1.5f;
    app.CategoryIds = std::vector<int64_t>{4};
    ASSERT_TRUE(Decode(R"({"package":null,"id":null,"gui":null,"app_size":null,"category_ids":null})", app));
    EXPECT_EQ(app.Package, "keep");
    EXPECT_EQ(app.Id, 9);
    EXPECT_TRUE(app.GUI);
    EXPECT_EQ(app.AppSize, 1.5f);
    // But a null list is empty, as an absent one is: never filled, written as null.
    EXPECT_FALSE(app.CategoryIds);

    // A whole null value decodes to nothing.
    ASSERT_TRUE(Decode("null", app));
    EXPECT_EQ(app.Package, "keep");
}

// id, gui and app_size all have the wrong type, yet the error names only id, the first; those
// three stay at their defaults while package, name and author are still read.
TEST(JsonRead, WrongTypeFailsButFillsTheOtherFields) {
    AppInfoStruct app;
    auto st = Decode(R"({"id":"7","package":"p","gui":1,"name":"n","app_size":"big","author":"a"})", app);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text, R"(json: "id" of AppInfoStruct: expected an integer, got a string)");
    EXPECT_EQ(app.Package, "p");
    EXPECT_EQ(app.Name, "n");
    EXPECT_EQ(app.Author, "a");
    EXPECT_EQ(app.Id, 0);
    EXPECT_FALSE(app.GUI);
}

// A fresh record per case, so a refused value leaves id and size at 0. Integer fields refuse any
// fraction or exponent, even 1.0 and 1e2, and the error shows the number in short form (1, 100).
// Float fields accept up to the float maximum, round 1e-50 to 0, and refuse 3.5e38.
TEST(JsonRead, NumberRules) {
    struct Case {
        const char* json;
        bool ok;
        int64_t id;
        float size;
        const char* error;  // part of the error text
    };
    const Case cases[] = {
        {R"({"id":42})", true, 42, 0, ""},
        {R"({"id":-9223372036854775808})", true, INT64_MIN, 0, ""},
        {R"({"id":9223372036854775807})", true, INT64_MAX, 0, ""},
        {R"({"id":9223372036854775808})", false, 0, 0,
         "9223372036854775808 is out of range for a 64-bit integer"},
        {R"({"id":1.5})", false, 0, 0, "expected an integer, got 1.5"},
        {R"({"id":1.0})", false, 0, 0, "expected an integer, got 1"},
        {R"({"id":1e2})", false, 0, 0, "expected an integer, got 100"},
        {R"({"id":true})", false, 0, 0, "expected an integer, got true"},
        {R"({"app_size":12.3})", true, 0, 12.3f, ""},
        {R"({"app_size":7})", true, 0, 7.0f, ""},
        {R"({"app_size":3.4028234e38})", true, 0, 3.4028234e38f, ""},
        {R"({"app_size":1e-50})", true, 0, 0.0f, ""},
        {R"({"app_size":3.5e38})", false, 0, 0, "3.5e+38 is out of range for a 32-bit float"},
        {R"({"app_size":"12"})", false, 0, 0, "expected a number, got a string"},
    };
    for (const Case& c : cases) {
        AppInfoStruct app;
        auto st = Decode(c.json, app);
        EXPECT_EQ(static_cast<bool>(st), c.ok) << c.json;
        if (!st) {
            EXPECT_NE(st.error().text.find(c.error), std::string::npos) << st.error().text;
        }
        EXPECT_EQ(app.Id, c.id) << c.json;
        EXPECT_EQ(app.AppSize, c.size) << c.json;
    }
}

// A number no 64-bit value holds, under a key the record has, fails the decoding like a value of the
// wrong type, and is told as one: its field stays as it was and every other field is still filled,
// in a text or in a buffer.
TEST(JsonRead, ANumberBeyondSixtyFourBitsLeavesOnlyItsFieldEmpty) {
    struct Case {
        std::string json;
        std::string bad;    // the number the error names
        std::string error;  // the error's words
    };
    const std::string big = "123456789012345678901234567890";
    const std::string range = " is out of range for a 64-bit integer";
    // Each case puts a number no 64-bit value holds, or one past float range, under one known key,
    // with package and author around it, so reading must go on past the failure.
    const Case cases[] = {
        {R"({"id":7,"package":"p","name":)" + big + R"(,"author":"a"})", big,
         R"(json: "name" of AppInfoStruct: expected a string, got )" + big},
        {R"({"id":)" + big + R"(,"package":"p","author":"a"})", big,
         R"(json: "id" of AppInfoStruct: )" + big + range},
        {R"({"id":-)" + big + R"(,"package":"p","author":"a"})", "-" + big,
         R"(json: "id" of AppInfoStruct: -)" + big + range},
        {R"({"app_size":1e400,"package":"p","author":"a","name":"nm"})", "1e400",
         R"(json: "app_size" of AppInfoStruct: 1e400 is out of range for a 32-bit float)"},
        {R"({"package":"p","category_ids":[1,)" + big + R"(,3],"author":"a"})", big,
         R"(json: "category_ids[1]" of AppInfoStruct: )" + big + range},
        {R"({"package":"p","depends_apps":[{"id":)" + big + R"(,"package":"d"}],"author":"a"})", big,
         R"(json: "depends_apps[0].id" of AppInfoStruct: )" + big + range},
    };
    for (const Case& c : cases) {
        // Both Decode and DecodeBuffer are run, and the buffer's text must equal the input
        // afterwards.
        for (bool buffer : {false, true}) {
            SCOPED_TRACE(c.json + (buffer ? " (buffer)" : ""));
            AppInfoStruct app;
            std::string text = c.json;
            auto st = buffer ? DecodeBuffer(text, app) : Decode(c.json, app);
            ASSERT_FALSE(st);
            EXPECT_EQ(st.error().text, c.error);
            EXPECT_EQ(text, c.json);
            EXPECT_EQ(app.Package, "p");
            EXPECT_EQ(app.Author, "a");
            // Only the first case carries id 7 ahead of the bad value, and only the 1e400 case has
            // a readable name; elsewhere these stay empty.
            EXPECT_EQ(app.Id, c.json.starts_with(R"({"id":7)") ? 7 : 0);
            EXPECT_EQ(app.Name, c.bad == "1e400" ? "nm" : "");
            EXPECT_EQ(app.AppSize, 0.0f);
            // Present only in the category_ids case: the bad element becomes 0 at its own index,
            // so the list reads {1, 0, 3} and keeps its length.
            if (app.CategoryIds) {
                EXPECT_EQ(*app.CategoryIds, (std::vector<int64_t>{1, 0, 3}));
            }
            // Present only in the depends_apps case: the element with the bad id is kept, its
            // package still read.
            if (app.DependsApps) {
                ASSERT_EQ(app.DependsApps->size(), 1u);
                EXPECT_EQ(app.DependsApps->at(0).Package, "d");
            }
        }
    }

    // A value of the wrong type is still named for itself; numbers in texts are no numbers; a
    // number the grammar refuses fails the whole text as before.
    AppInfoStruct app;
    // Here id fails first, so the error names id and not the later big name, while package is
    // still read.
    auto st = Decode(R"({"id":"7","name":)" + big + R"(,"package":"p"})", app);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text, R"(json: "id" of AppInfoStruct: expected an integer, got a string)");
    EXPECT_EQ(app.Package, "p");
    AppInfoStruct quoted;
    // The quoted digits are a string, taken whole as the name.
    ASSERT_TRUE(Decode(R"({"name":")" + big + R"(","package":"p"})", quoted));
    EXPECT_EQ(quoted.Name, big);
    AppInfoStruct refused;
    // A leading zero before the digits breaks the JSON grammar, so nothing at all is filled, not
    // even package.
    EXPECT_FALSE(Decode(R"({"id":0)" + big + R"(,"package":"p"})", refused));
    EXPECT_EQ(refused.Package, "");
}

// The empty categories list is present but empty, unlike an absent list; a null element of apps
// becomes a default record, and the third app's missing category_ids has no value.
TEST(JsonRead, ListsAndNestedRecords) {
    CacheFileStruct cache;
    ASSERT_TRUE(Decode(R"({"origin":"https://c","categories":[],"apps":[)"
                       R"({"id":1,"category_ids":[3,4],"depends_apps":[{"package":"d","app_size":1.25}]},)"
                       R"(null,{"id":3}]})",
                       cache));
    EXPECT_EQ(cache.Origin, "https://c");
    ASSERT_TRUE(cache.Categories.has_value());
    EXPECT_TRUE(cache.Categories->empty());
    ASSERT_EQ(cache.Apps->size(), 3u);
    EXPECT_EQ((*cache.Apps)[0].CategoryIds, (std::vector<int64_t>{3, 4}));
    EXPECT_EQ((*cache.Apps)[0].DependsApps->at(0).Package, "d");
    EXPECT_EQ((*cache.Apps)[0].DependsApps->at(0).AppSize, 1.25f);
    EXPECT_EQ((*cache.Apps)[1], AppInfoStruct{});
    EXPECT_FALSE((*cache.Apps)[2].CategoryIds.has_value());

    // A catalogue whose apps are null or missing is an empty catalogue.
    for (const char* json : {R"({"origin":"o","apps":null})", R"({"origin":"o"})"}) {
        CacheFileStruct c;
        ASSERT_TRUE(Decode(json, c));
        EXPECT_FALSE(c.Apps.has_value()) << json;
    }
}

// The error's path follows arrays by index and nested fields by dots, and a whole value of the
// wrong kind names only the record. For the syntax error only the prefix "json: " is checked.
TEST(JsonRead, ErrorsNameWhereTheBadValueIs) {
    struct Case {
        std::function<Status()> decode;
        const char* error;
    };
    CacheFileStruct cache;
    AppInfoStruct app;
    const Case cases[] = {
        {[&] { return Decode(R"({"apps":[{"id":1},{"id":"x"}]})", cache); },
         R"(json: "apps[1].id" of CacheFileStruct: expected an integer, got a string)"},
        {[&] { return Decode(R"({"category_ids":[1,"x",3]})", app); },
         R"(json: "category_ids[1]" of AppInfoStruct: expected an integer, got a string)"},
        {[&] { return Decode(R"({"depends_apps":{}})", app); },
         R"(json: "depends_apps" of AppInfoStruct: expected an array, got an object)"},
        {[&] { return Decode(R"([{"id":1}])", app); },
         "json: AppInfoStruct: expected an object, got an array"},
        {[&] { return Decode(R"("text")", app); }, "json: AppInfoStruct: expected an object, got a string"},
        {[&] { return Decode(R"({"id":1,})", app); }, "json: "},
        {[&] { return Decode("", app); }, "json: unexpected end of JSON input"},
        {[&] { return JustStatus(DecodeInt(R"({"id":1})")); }, "json: expected an integer, got an object"},
        {[&] { return JustStatus(DecodeList<QorServerUpgradedListResponse>(R"([{"packageName":1}])")); },
         R"(json: "[0].packageName" of QorServerUpgradedListResponse list: expected a string, got 1)"},
    };
    // All cases share app, so after the loop it keeps the category_ids left by the second case,
    // where the bad element read as 0.
    for (const Case& c : cases) {
        auto st = c.decode();
        ASSERT_FALSE(st) << c.error;
        EXPECT_TRUE(st.error().text.starts_with(c.error)) << st.error().text;
    }
    // The good element of a list with a bad one is still read.
    EXPECT_EQ(app.CategoryIds, (std::vector<int64_t>{1, 0, 3}));
}

TEST(JsonRead, PayloadsKeepRawJsonAndDecodeLater) {
    QorResponse r;
    ASSERT_TRUE(
        Decode(R"({"code":200,"data":{"id":5,"package":"p<&>","app_size":2.5,"x":[1,-2,1e300,true,null,)"
               R"("\u00e9\u2028"]},"message":"Success"})",
               r));
    EXPECT_EQ(r.Code, 200);
    EXPECT_EQ(r.Message, "Success");
    EXPECT_EQ(r.Data, R"({"id":5,"package":"p\u003c\u0026\u003e","app_size":2.5,"x":[1,-2,1e+300,true,null,)"
                      "\"\xc3\xa9\\u2028\"]}");
    auto app = DecodeAs<AppInfoStruct>(r.Data);
    ASSERT_TRUE(app);
    EXPECT_EQ(app->Id, 5);
    EXPECT_EQ(app->Package, "p<&>");

    struct Case {
        const char* json;
        const char* data;
    };
    // An absent or null data is kept as the text null; a string or number payload keeps its JSON
    // form, quotes included.
    for (const Case& c : {Case{R"({"code":1})", "null"}, Case{R"({"code":1,"data":null})", "null"},
                          Case{R"({"code":1,"data":"https://x/cache.zip"})", R"("https://x/cache.zip")"},
                          Case{R"({"code":1,"data":12})", "12"}}) {
        QorResponse resp;
        ASSERT_TRUE(Decode(c.json, resp));
        EXPECT_EQ(resp.Data, c.data) << c.json;
    }

    // A null payload is an empty record, an empty list or 0.
    EXPECT_EQ(DecodeAs<AppInfoStruct>("null").value(), AppInfoStruct{});
    EXPECT_TRUE(DecodeList<QorServerUpgradedListResponse>("null").value().empty());
    EXPECT_EQ(DecodeInt("null").value(), 0);
    EXPECT_EQ(DecodeInt("17").value(), 17);
    auto list = DecodeList<QorServerUpgradedListResponse>(
        R"([{"packageName":"a","currentAppVersion":"1","upgradeAppVersion":"2"}])");
    ASSERT_TRUE(list);
    EXPECT_EQ(list->at(0).UpgradeAppVersion, "2");
}

// Every field is written in table order, with zero values, empty strings and null for an absent
// list.
TEST(JsonWrite, RecordsInFieldOrderWithEmptyValues) {
    EXPECT_EQ(
        Encode(AppInfoStruct{}),
        R"({"id":0,"package":"","name":"","en_name":"","description":"","icon":"","category_ids":null,)"
        R"("author":"","install_tip":"","en_install_tip":"","en_description":"","downloads":0,"gui":false,)"
        R"("desktop_default":false,"update_time":"","app_version":"","minimum_qorvix_version":"",)"
        R"("app_size":0,"install_interact":false,"run_as_root":false,"platform":"","is_installed":"",)"
        R"("depends_apps":null})");

    AppInfoStruct app;
    app.AppUrl = "https://x/p.qor";
    // An emplaced, empty list is written as [] rather than null.
    app.CategoryIds.emplace();
    app.DependsApps = std::vector<DependsAppInfo>{DependsAppInfo{}};
    std::string json = Encode(app);
    EXPECT_NE(json.find(R"("category_ids":[],)"), std::string::npos) << json;
    EXPECT_NE(json.find(R"("is_installed":"","app_url":"https://x/p.qor","depends_apps":[{"id":0,)"),
              std::string::npos)
        << json;
    // Only AppInfoStruct leaves an empty app_url out.
    EXPECT_NE(json.find(R"("app_url":"","app_size":0,"compare":""})"), std::string::npos) << json;

    // Other request and response records follow the same rule, keys in their own table order; a
    // QorResponse's raw Data is written in place as JSON, not as a quoted string.
    EXPECT_EQ(Encode(QorServerDownloadRecordStatusRequest{12, 1}), R"({"id":12,"status":1})");
    EXPECT_EQ(
        Encode(QorCallbackRequest{"install", "p", "", true, "l", "/x.json"}),
        R"({"action":"install","package":"p","reason":"","success":true,"log":"l","package_json_path":"/x.json"})");
    QorPkgUpgradeRequest up{"2.0.0.0", std::vector<QorStatusInfo>{{"a", "1"}}, "any-any-any"};
    EXPECT_EQ(Encode(up),
              R"({"currentQorVersion":"2.0.0.0","appInfos":[{"packageName":"a","packageVersion":"1"}],)"
              R"("platform":"any-any-any"})");
    EXPECT_EQ(Encode(QorResponse{200, R"({"a":1})", "Success"}),
              R"({"code":200,"data":{"a":1},"message":"Success"})");
}

// Floats are written with the fewest digits that read back as the same float. Plain notation holds
// from 1e-6 up to 1e20; beyond that, exponent form takes over, so 1e21 gives 1e+21 and 1e-7 gives
// 1e-7.
TEST(JsonWrite, FloatsInShortestForm) {
    struct Case {
        float value;
        const char* text;
    };
    const Case cases[] = {
        {12.3f, "12.3"},
        {0.0f, "0"},
        {-0.0f, "-0"},
        {1.0f, "1"},
        {-1.5f, "-1.5"},
        {0.1f, "0.1"},
        {123456.7f, "123456.7"},
        {16777216.0f, "16777216"},
        {1e20f, "100000000000000000000"},
        {1e21f, "1e+21"},
        {3.4028235e38f, "3.4028235e+38"},
        {1e-6f, "0.000001"},
        {1e-7f, "1e-7"},
        {1.17549435e-38f, "1.1754944e-38"},
        {1.5e-10f, "1.5e-10"},
    };
    // Each value goes through DependsAppInfo's app_size, which is followed by another field, hence
    // the comma in the match.
    for (const Case& c : cases) {
        DependsAppInfo d;
        d.AppSize = c.value;
        std::string json = Encode(d);
        EXPECT_NE(json.find(std::string(R"("app_size":)") + c.text + ","), std::string::npos)
            << c.text << " " << json;
    }
}

// Found by fuzzing: -0 is written as the platform writes it, "-0", which reads back as the same size
// (0) and then writes "0" for good.
TEST(JsonWrite, NegativeZeroReadsBackAsTheSameSize) {
    auto first = DecodeAs<DependsAppInfo>(R"({"id":1,"app_version":"1.0.0","app_size":-0.0,"compare":"="})");
    ASSERT_TRUE(first);
    const std::string written = Encode(*first);
    EXPECT_NE(written.find(R"("app_size":-0,)"), std::string::npos) << written;
    auto again = DecodeAs<DependsAppInfo>(written);
    ASSERT_TRUE(again) << written;
    EXPECT_EQ(*again, *first);
    const std::string second = Encode(*again);
    // The text from the second encoding must be stable: reading and writing it again gives the
    // same text.
    EXPECT_EQ(Encode(*DecodeAs<DependsAppInfo>(second)), second);
}

// Beyond the usual escapes, <, > and & and U+2028/U+2029 are escaped, while DEL and valid UTF-8
// stay raw. Each byte of a broken UTF-8 sequence becomes its own U+FFFD, so a cut-short three-byte
// sequence gives two.
TEST(JsonWrite, StringsEscapedLikeThePlatformEncoder) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"plain text", R"("plain text")"},
        {"a\"b\\c/d", R"("a\"b\\c/d")"},
        {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
        {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
        {"\x7f", "\"\x7f\""},
        {"<a href='x'>&</a>", R"("\u003ca href='x'\u003e\u0026\u003c/a\u003e")"},
        {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
        {"\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80", "\"\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80\""},
        {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
        {"a\xff"
         "b",
         R"("a\ufffdb")"},
        {"a\xe4\xb8", R"("a\ufffd\ufffd")"},                    // cut short
        {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong
        {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate
        {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // past U+10FFFF
    };
    for (const Case& c : cases) {
        QorStatusInfo s{c.in, ""};
        EXPECT_EQ(Encode(s), R"({"packageName":)" + c.out + R"(,"packageVersion":""})") << c.out;
    }
}

// The values chosen test a round trip: a negative id, INT64_MAX, non-ASCII text, and 0.3f and
// 1e-7f, which must come back as the same floats after shortest-form writing.
TEST(JsonWrite, WhatIsWrittenReadsBackTheSame) {
    AppInfoStruct app;
    app.Id = -3;
    app.Package = "demo";
    app.Name = "演示 <1>";
    app.CategoryIds = std::vector<int64_t>{1, INT64_MAX};
    app.GUI = true;
    app.AppSize = 0.3f;
    app.AppUrl = "https://c/p?a=1&b=2";
    app.DependsApps = std::vector<DependsAppInfo>{{1, "d", "n", "e", "i", 2, "1.0", "u", 1e-7f, ">="}};
    CacheFileStruct cache{"https://c", std::vector<AppCategory>{{1, "类", "cat"}},
                          std::vector<AppInfoStruct>{app}};
    auto back = DecodeAs<CacheFileStruct>(Encode(cache));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, cache);
}

// DecodeFile reads only the first JSON value and ignores what follows, even invalid text; braces
// and quotes inside strings do not end it. An empty, cut-short or wrong-typed value fails, and
// info keeps the "keep" it started with.
TEST(JsonRead, FirstValueOnlyWhenReadingAFile) {
    const std::string path = test::ScratchDir() + "/json/value.json";
    struct Case {
        std::string content;
        bool ok;
        std::string min;
    };
    const Case cases[] = {
        {R"({"minimum_qorvix_version":"2.1"})", true, "2.1"},
        {"  \n{\"minimum_qorvix_version\":\"2.1\"}\n{\"minimum_qorvix_version\":\"9\"}", true, "2.1"},
        {R"({"minimum_qorvix_version":"}{"} trailing words)", true, "}{"},
        {R"({"minimum_qorvix_version":"a\"}"}])", true, "a\"}"},
        {R"({"other":1})", true, "keep"},
        {"", false, "keep"},
        {R"({"minimum_qorvix_version":"2.1")", false, "keep"},
        {R"({"minimum_qorvix_version":2})", false, "keep"},
    };
    for (const Case& c : cases) {
        test::WriteFile(path, c.content);
        QorAppPtfInfo info{"keep"};
        auto st = DecodeFile(path, info);
        EXPECT_EQ(static_cast<bool>(st), c.ok) << c.content;
        EXPECT_EQ(info.MinQorvixVersion, c.min) << c.content;
    }
    std::filesystem::remove_all(test::ScratchDir() + "/json");

    // The scratch directory was removed above, so the file is missing and the error text names the
    // path.
    QorAppPtfInfo info;
    auto missing = DecodeFile(path, info);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text, path + " is not existed");
}

}  // namespace
}  // namespace qor::model
