// Text helpers of the HTTP layer: percent coding, URLs, token lists, cookies, header setters and
// HTTP dates (in a zone with summer time too).
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "ns_http.h"
#include "testutil.h"

namespace {

using test::take;

TEST(HttpText, UrlDecodeInPlace) {
    struct Case {
        const char *in;
        int32_t length;
        const char *want;
    };
    // A length of -1 decodes up to the NUL; a positive length decodes only that many bytes. For
    // example, "%41%42tail" with 6 stops after "%41%42" and gives "AB", and "%41%4" with 5 leaves
    // the cut-off escape as "%4". A malformed escape such as "%zz" is copied unchanged, '+' is not
    // turned into a space, and hex digits may be either case.
    const Case cases[] = {
        {"a%20b%2Fc", -1, "a b/c"}, {"100%", -1, "100%"}, {"%zz", -1, "%zz"},
        {"%4", -1, "%4"},           {"a+b", -1, "a+b"},   {"%41%42tail", 6, "AB"},
        {"%4a%4A", -1, "JJ"},       {"%41%4", 5, "A%4"},  {"", -1, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        std::string text = c.in;
        urldecode(text.data(), c.length);
        EXPECT_STREQ(c.want, text.c_str());
        // The copying variant must give the same text as the in-place one for every case.
        EXPECT_EQ(c.want, take(ns_http_urldecode(c.in, c.length)));
    }
    // Null input must not crash the in-place form, and the copying form gives no value.
    urldecode(nullptr, -1);
    EXPECT_EQ(std::nullopt, take(ns_http_urldecode(nullptr, -1)));
}

TEST(HttpText, UrlEncodeKeepsUnreservedAndTheKeptSet) {
    // The third argument lists extra bytes to keep. Escapes are written in lower-case hex, and
    // each byte of a multi-byte character is escaped on its own.
    EXPECT_EQ("a%20b/%c3%a9", take(ns_http_urlencode("a b/\xc3\xa9", -1, "/")));
    EXPECT_EQ("a%20b%2f%c3%a9", take(ns_http_urlencode("a b/\xc3\xa9", -1, nullptr)));
    // Unreserved characters always pass. A kept set that does not contain '!' still leaves it
    // escaped.
    EXPECT_EQ("AZaz09-._~%21", take(ns_http_urlencode("AZaz09-._~!", -1, "\xc3")));
    EXPECT_EQ("ab", take(ns_http_urlencode("abc", 2, nullptr)));
    EXPECT_EQ(std::nullopt, take(ns_http_urlencode(nullptr, 3, nullptr)));
}

TEST(HttpText, CompileUri) {
    struct Case {
        const char *host;
        int32_t port;
        const char *scheme, *path, *query, *fragment;
        const char *want;
    };
    // With no scheme, port 443 picks https and 80 picks http, and neither port is written. An
    // explicit scheme shows any port except 0, even 443 with http. A null host gives a relative
    // reference, and an empty path becomes "/". Path, query and fragment are escaped, but '/', '='
    // and '&' are kept.
    const Case cases[] = {
        {"h", 443, nullptr, nullptr, nullptr, nullptr, "https://h/"},
        {"h", 80, nullptr, "a b", nullptr, nullptr, "http://h/a%20b"},
        {"h", 8080, "http", nullptr, nullptr, nullptr, "http://h:8080/"},
        {"h", 443, "http", "x", nullptr, nullptr, "http://h:443/x"},
        {nullptr, 0, nullptr, "p/q", "a=1&b=x y", "f g", "/p/q?a=1&b=x%20y#f%20g"},
        {"h", 0, "ws", "", nullptr, nullptr, "ws://h/"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.want);
        // uri_parts holds mutable pointers, so each part is copied into a string. A null part
        // stays null, so that the case tests absence rather than emptiness.
        std::string path = c.path ? c.path : "", query = c.query ? c.query : "",
                    fragment = c.fragment ? c.fragment : "";
        uri_parts p{};
        p.scheme = const_cast<char *>(c.scheme);
        p.path = c.path ? path.data() : nullptr;
        p.query = c.query ? query.data() : nullptr;
        p.fragment = c.fragment ? fragment.data() : nullptr;
        EXPECT_EQ(c.want, take(compile_uri(c.host, c.port, &p)));
    }
    uri_parts p{};
    p.user = const_cast<char *>("u");
    p.password = const_cast<char *>("pw");
    EXPECT_EQ("http://u:pw@h/", take(compile_uri("h", 80, &p)));
    // compile_uri writes its chosen scheme back into the caller's parts.
    EXPECT_STREQ("http", p.scheme);  // the default scheme is written into the parts
}

TEST(HttpText, QueryTokens) {
    struct Case {
        const char *text;
        const char *name;
        const char *want;
    };
    // "xy" must not match a lookup of "x", and an empty name finds nothing. An empty value
    // followed by '&' gives "", but at the end of the text it gives null.
    const Case cases[] = {
        {"x=1&a=&b=2", "x", "1"}, {"x=1&a=&b=2", "a", ""}, {"x=1&a=&b=2", "b", "2"},
        {"x=1&a=", "a", nullptr}, {"xy=1&x=2", "x", "2"},  {"x=1", "", nullptr},
        {"", "x", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.text) + " / " + c.name);
        // The text is copied because the lookup receives a mutable buffer.
        std::string text = c.text;
        const char *v = ns_http_get_query_str(text.data(), 0, c.name);
        EXPECT_EQ(test::text_or_null(c.want), test::text_or_null(v));
    }
    std::string t = "a; b";
    // Tokenising "a; b" by "; " returns 4, puts a NUL over the ';' and leaves the space after it
    // in place.
    EXPECT_EQ(4, ns_http_tokenise(t.data(), -1, "; "));
    EXPECT_EQ(0, t[1]);
    EXPECT_EQ(' ', t[2]);
    EXPECT_EQ(0, ns_http_tokenise(nullptr, 3, "&"));
}

TEST(HttpText, CookiesAreDecodedAndTheHeaderIsCutOnce) {
    http_request r{};
    kv_init(&r.headers, 2);
    // Cookie values are percent-decoded on lookup.
    kv_push(&r.headers, "cookie", "a=1; b=x%20y; login=adm", 0);
    EXPECT_EQ("x y", take(ns_http_get_request_cooikie(&r, "b")));
    EXPECT_EQ("1", take(ns_http_get_request_cooikie(&r, "a")));
    EXPECT_EQ("adm", take(ns_http_get_request_cooikie(&r, "login")));
    EXPECT_EQ(std::nullopt, take(ns_http_get_request_cooikie(&r, "c")));
    // The first lookup stores a copy of the header in the request. A later lookup must reuse it
    // rather than allocate again, and the request's owner frees it.
    const char *copy = r.cookie_copy;
    take(ns_http_get_request_cooikie(&r, "a"));
    EXPECT_EQ(copy, r.cookie_copy);
    free(r.cookie_copy);
    kv_free(&r.headers);

    http_request none{};
    EXPECT_EQ(std::nullopt, take(ns_http_get_request_cooikie(&none, "a")));

    kv_list h;
    kv_init(&h, 1);
    // With a max-age of 0 the Max-Age attribute is left out and the value ends in ';'. The list
    // starts with room for one item and must grow to hold three.
    ns_http_set_cookie(&h, "token", "abc", 3600);
    ns_http_set_cookie(&h, "login", "x", 0);
    ns_http_set_header_int(&h, "Content-Length", -12);
    EXPECT_STREQ("token=abc; path=/; SameSite=Strict; Max-Age=3600", h.items[0].value);
    EXPECT_STREQ("login=x; path=/; SameSite=Strict;", h.items[1].value);
    EXPECT_STREQ("Set-Cookie", h.items[1].name);
    // Header names are matched without regard to case, and negative numbers keep their sign.
    EXPECT_EQ(-12, ns_http_get_header_int(&h, "content-length"));
    ns_http_set_header_str(&h, "X-Ratio", "2.5");
    EXPECT_DOUBLE_EQ(2.5, ns_http_get_header_dbl(&h, "x-ratio"));
    // A missing header reads as 0.0.
    EXPECT_DOUBLE_EQ(0.0, ns_http_get_header_dbl(&h, "x-missing"));
    kv_free(&h);
}

// Runs the body with TZ set, restoring the old zone afterwards.
template <typename F>
void in_zone(const char *tz, F body) {
    const char *old = getenv("TZ");
    // The old value is copied because setenv may invalidate the pointer getenv returned.
    const std::string saved = old != nullptr ? old : "";
    setenv("TZ", tz, 1);
    tzset();
    body();
    // An unset TZ is put back as unset, because an empty TZ is not the same as none.
    if (old != nullptr)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

TEST(HttpText, DatesRoundTripAsUtcInAnyZone) {
    struct Case {
        int32_t t;
        const char *text;
    };
    const Case cases[] = {
        {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
        {1593604800, "Wed, 01 Jul 2020 12:00:00 GMT"},  // summer time in Berlin
        {1603587600, "Sun, 25 Oct 2020 01:00:00 GMT"},  // the hour the clocks go back
        {1709251199, "Thu, 29 Feb 2024 23:59:59 GMT"},
    };
    // The zones are plain UTC, UTC+1 with summer time from the last Sunday of March to the last
    // Sunday of October, and UTC-5 with US summer rules. Each text must format and parse back to
    // the same second in all of them.
    for (const char *tz : {"UTC0", "CET-1CEST,M3.5.0,M10.5.0/3", "EST5EDT,M3.2.0,M11.1.0"}) {
        in_zone(tz, [&] {
            for (const auto &c : cases) {
                SCOPED_TRACE(std::string(tz) + " " + c.text);
                char out[64];
                ns_http_get_date(out, sizeof out, c.t);
                EXPECT_STREQ(c.text, out);
                kv_list h;
                kv_init(&h, 2);
                ns_http_set_header_date(&h, "Last-Modified", c.t);
                EXPECT_STREQ(c.text, h.items[0].value);
                EXPECT_EQ(c.t, ns_http_get_header_time(&h, "last-modified"));
                kv_free(&h);
            }
        });
    }
    kv_list h;
    kv_init(&h, 1);
    // A missing date header parses as 0.
    EXPECT_EQ(0, ns_http_get_header_time(&h, "Date"));
    kv_free(&h);
    char small[8];
    // An 8-byte buffer keeps 7 characters and the NUL.
    ns_http_get_date(small, sizeof small, 0);
    EXPECT_STREQ("Thu, 01", small);
}

TEST(HttpText, SmallHelpers) {
    struct Case {
        const char *in;
        int64_t want;
    };
    // "true" and "false" map to 1 and 0, leading digits are read up to the first non-digit, and
    // empty or null input gives 0.
    const Case cases[] = {{"true", 1}, {"false", 0}, {"42abc", 42},
                          {"", 0},     {nullptr, 0}, {"-3", -3}};
    for (const auto &c : cases)
        EXPECT_EQ(c.want, ns_http_strtoint(c.in)) << test::text_or_null(c.in);
    char buf[16] = "ab";
    char *end = ns_http_strcat(buf, "cd");
    EXPECT_STREQ("abcd", buf);
    // ns_http_strcat returns a pointer to the new terminating NUL, so calls can be chained.
    EXPECT_EQ(buf + 4, end);
    EXPECT_STREQ("HPE_INVALID_METHOD", ns_http_get_error_name(HPE_INVALID_METHOD));
    EXPECT_STREQ("invalid HTTP method", ns_http_get_error_description(HPE_INVALID_METHOD));
    // An unknown error number gets the "HPE_UNKNOWN" name rather than null.
    EXPECT_STREQ("HPE_UNKNOWN", ns_http_get_error_name(1000));
}

}  // namespace
