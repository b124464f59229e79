// The JSON string encoder: exact escapes, and the same bytes whether the
// input arrives at once or in pieces cut anywhere.
#include "service/json.hpp"

#include "base/utf8.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>

using namespace halvoren;

namespace {

// A plain rune-by-rune encoder to hold the fast one against.
std::string referenceEscape(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
        const decodedRune d = decodeRune(s, i);
        const char32_t r = d.rune;
        if (!d.valid) out += "\\ufffd";
        else if (r == '"') out += "\\\"";
        else if (r == '\\') out += "\\\\";
        else if (r == '\b') out += "\\b";
        else if (r == '\f') out += "\\f";
        else if (r == '\n') out += "\\n";
        else if (r == '\r') out += "\\r";
        else if (r == '\t') out += "\\t";
        else if (r < 0x20 || r == '<' || r == '>' || r == '&' || r == 0x2028 || r == 0x2029) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r));
            out += buf;
        } else {
            out.append(s.substr(i, d.size));
        }
        i += d.size;
    }
    return out;
}

// Random bytes rich in the cases that matter: multi-byte characters, their
// cut-off starts, lone continuation bytes, surrogates, overlongs, escapes.
std::string randomBytes(std::mt19937& rng, std::size_t pieces) {
    static const char* const atoms[] = {
        "a", "Z", " ", "/", "\x7f", "\"", "\\", "<", ">", "&", "\n", "\r", "\t", "\b", "\f", "\x01", "\x1b",
        "é", "€", "日本", "😀", "\u2028", "\u2029", "\xe2\x82", "\xe2", "\xf0\x9f\x98", "\xf0\x9f", "\xc3",
        "\x80", "\xbf", "\xff", "\xfe", "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80",
        "\xf5", "\xe0\xa0", "\xed\x9f", "\xf4\x8f",
    };
    std::uniform_int_distribution<std::size_t> pick(0, std::size(atoms) - 1);
    std::uniform_int_distribution<int> anyByte(0, 255);
    std::string s;
    for (std::size_t i = 0; i < pieces; ++i) {
        if (rng() % 5 == 0) s.push_back(static_cast<char>(anyByte(rng)));
        else s += atoms[pick(rng)];
    }
    return s;
}

} // namespace

TEST(Json, FixedCases) {
    struct {
        const char* name;
        std::string in;
        const char* want;
    } cases[] = {
        {"plain", "hi", "\"hi\""},
        {"empty", "", "\"\""},
        {"line feed", "abc\n", "\"abc\\n\""},
        {"html characters", "<&>", "\"\\u003c\\u0026\\u003e\""},
        {"ampersand in a name", "R&D.pdf", "\"R\\u0026D.pdf\""},
        {"tab", "a\tb", "\"a\\tb\""},
        {"form feed and backspace", "\f\b", "\"\\f\\b\""},
        {"carriage return", "\r\n", "\"\\r\\n\""},
        {"quote and backslash", "\"\\", "\"\\\"\\\\\""},
        {"other control characters", std::string("\x00\x1b\x1f", 3), "\"\\u0000\\u001b\\u001f\""},
        {"delete and slash unchanged", "\x7f/", "\"\x7f/\""},
        {"invalid byte", "\xff", "\"\\ufffd\""},
        {"each invalid byte", "\xff\xfe", "\"\\ufffd\\ufffd\""},
        {"line separator", "\u2028", "\"\\u2028\""},
        {"paragraph separator", "a\u2029b", "\"a\\u2029b\""},
        {"non-ASCII unchanged", "Übersicht 日本 😀", "\"Übersicht 日本 😀\""},
        {"surrogate", "\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},
        {"overlong slash", "\xc0\xaf", "\"\\ufffd\\ufffd\""},
        {"beyond U+10FFFF", "\xf4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},
        {"cut sequence at the end", "a\xe2\x82", "\"a\\ufffd\\ufffd\""},
        {"cut sequence before ASCII", "\xe2\x82z", "\"\\ufffd\\ufffdz\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(jsonString(c.in), c.want) << c.name;
        // Appending adds to what is there, without quotes.
        std::string appended(1, '"');
        appendJsonEscaped(appended, c.in);
        appended += '"';
        EXPECT_EQ(appended, c.want) << c.name;
    }
}

TEST(Json, MatchesTheReferenceOnRandomBytes) {
    std::mt19937 rng(20261216);
    for (int round = 0; round < 2000; ++round) {
        const std::string in = randomBytes(rng, rng() % 40);
        std::string want(1, '"');
        want += referenceEscape(in);
        want += '"';
        ASSERT_EQ(jsonString(in), want) << "round " << round;
    }
}

TEST(Json, PiecesGiveTheSameBytesAsTheWhole) {
    std::mt19937 rng(47821);
    for (int round = 0; round < 3000; ++round) {
        const std::string in = randomBytes(rng, rng() % 60);
        std::string whole;
        appendJsonEscaped(whole, in);

        // Cut at random points, including empty pieces and single bytes.
        jsonStringEncoder enc;
        std::string chunked;
        std::size_t pos = 0;
        while (pos < in.size()) {
            const std::size_t len = std::min<std::size_t>(in.size() - pos, rng() % 5 == 0 ? 0 : rng() % 6);
            enc.add(chunked, std::string_view(in).substr(pos, len));
            pos += len;
        }
        enc.finish(chunked);
        ASSERT_EQ(chunked, whole) << "round " << round;
    }
}

TEST(Json, EncoderHoldsOnlyWhatCanStillComplete) {
    struct {
        const char* name;
        std::string first;
        const char* afterFirst; // written before the next piece arrives
        std::string second;
        const char* total;      // after the second piece and finish
    } cases[] = {
        {"euro sign cut after two bytes", "a\xe2\x82", "a", "\xac", "a€"},
        {"emoji cut after one byte", "\xf0", "", "\x9f\x98\x80", "😀"},
        {"lone continuation byte at once", "\x80", "\\ufffd", "b", "\\ufffdb"},
        {"impossible lead at once", "\xff", "\\ufffd", "", "\\ufffd"},
        {"surrogate start never completes", "\xed\xa0", "\\ufffd\\ufffd", "\x80", "\\ufffd\\ufffd\\ufffd"},
        {"overlong start never completes", "\xe0\x80", "\\ufffd\\ufffd", "\x80", "\\ufffd\\ufffd\\ufffd"},
        {"cut then broken", "\xe2\x82", "", "z", "\\ufffd\\ufffdz"},
        {"cut and left open at the end", "x\xe2", "x", "", "x\\ufffd"},
        {"line separator across pieces", "\xe2\x80", "", "\xa8", "\\u2028"},
    };
    for (const auto& c : cases) {
        jsonStringEncoder enc;
        std::string out;
        enc.add(out, c.first);
        EXPECT_EQ(out, c.afterFirst) << c.name;
        enc.add(out, c.second);
        enc.finish(out);
        EXPECT_EQ(out, c.total) << c.name;
    }
}

TEST(Json, EncoderCarriesAcrossSeveralTinyPieces) {
    // A four-byte character that arrives one byte at a time.
    jsonStringEncoder enc;
    std::string out;
    for (const char b : std::string("\xf0\x9f\x98\x80")) {
        enc.add(out, std::string_view(&b, 1));
    }
    EXPECT_EQ(out, "😀");
    enc.add(out, "\xe2");
    enc.add(out, "");
    enc.add(out, "\x80");
    enc.add(out, "\xa9<");
    enc.finish(out);
    EXPECT_EQ(out, "😀\\u2029\\u003c");
}
