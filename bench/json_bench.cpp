// Throughput of the JSON writer, tokenizer and re-serialiser: a mid-size message of the kind the
// server sends most (an answer with a few hundred variable rows), a 1 MiB document mixing every
// kind of value, and a million small objects. The strict reader, which every message from a
// client passes, on the same texts and on 16 MiB requests of one-byte list elements past the
// token bound, which it refuses.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "json.h"
#include "jstr.h"

namespace {

constexpr int kRows = 400;

void write_message(jstr *w) {
    jstr_reset(w);
    jstr_opn_obj(w);
    jstr_akey_astr(w, "jsonrpc", 0, "2.0", 0);
    jstr_akey_astr(w, "id", 0, "42", 0);
    jstr_akey(w, "result", 0);
    jstr_opn_obj(w);
    jstr_akey(w, "rows", 0);
    jstr_opn_arr(w);
    for (int i = 0; i < kRows; i++) {
        jstr_opn_obj(w);
        jstr_akey_ustr(w, "name", 0, "P1_N12.Temperature \"boiler\"", 0);
        jstr_akey_int(w, "index", 0, i);
        jstr_akey_dbl(w, "value", 0, 20.0 + i / 7.0);
        jstr_akey_uint(w, "time", 0, 1718000000000ULL + i);
        jstr_akey_bool(w, "alarm", 0, i % 3 == 0);
        jstr_akey_raw(w, "payload", 0, i % 2 ? "null" : R"({"unit":"\u00b0C"})", 0);
        jstr_ukey_ustr(w, "comment", 0, "line one\nline two\tcaf\xc3\xa9", 0);
        jstr_cls_obj(w);
    }
    jstr_cls_arr(w);
    jstr_cls_obj(w);
    jstr_cls_obj(w);
}

void BM_WriteMessage(benchmark::State &state) {
    jstr w{};
    for (auto _ : state) {
        write_message(&w);
        benchmark::DoNotOptimize(w.buf);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * w.len));
    jstr_free(&w);
}
BENCHMARK(BM_WriteMessage);

// Reads a fresh copy each time, as strings are unescaped in place; the copy is part of what a
// receiver pays anyway. read(ctx, text, len) says whether the text read as it should.
template <class Read>
void read_copies(benchmark::State &state, const std::string &text, Read read) {
    std::vector<char> buf(text.size() + 1);
    json_ctx ctx;
    json_init_ctx(&ctx);
    for (auto _ : state) {
        std::copy(text.begin(), text.end(), buf.begin());
        if (!read(&ctx, buf.data(), static_cast<int32_t>(text.size())))
            state.SkipWithError("unexpected result");
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    json_free_ctx(&ctx);
}

void tokenize(benchmark::State &state, const std::string &text) {
    read_copies(state, text, [](json_ctx *ctx, char *buf, int32_t len) {
        return json_read_ctx(ctx, buf, len) != nullptr;
    });
}

void BM_TokenizeMessage(benchmark::State &state) {
    jstr w{};
    write_message(&w);
    const std::string text(w.buf, w.len);
    jstr_free(&w);
    tokenize(state, text);
}
BENCHMARK(BM_TokenizeMessage);

// 64 KiB of brackets at the deepest nesting allowed: closing must not cost a walk per level.
void BM_TokenizeDeepNesting(benchmark::State &state) {
    const std::string text = std::string(32767, '[') + std::string(32767, ']');
    tokenize(state, text);
}
BENCHMARK(BM_TokenizeDeepNesting);

// About 1 MiB of objects, arrays, escaped and UTF-8 strings, numbers and words, nested a few
// levels deep, as stored documents and table files hold them.
std::string mixed_document() {
    jstr w{};
    jstr_opn_obj(&w);
    jstr_akey(&w, "items", 0);
    jstr_opn_arr(&w);
    for (int i = 0; w.len < (1u << 20) - 256; i++) {
        jstr_opn_obj(&w);
        jstr_akey_int(&w, "id", 0, i);
        jstr_akey_ustr(&w, "title", 0, "Pump \"P-12\"\tcaf\xc3\xa9 \xe2\x82\xac", 0);
        jstr_akey_dbl(&w, "value", 0, i * 0.37);
        jstr_akey_bool(&w, "on", 0, i % 2);
        jstr_akey(&w, "tags", 0);
        jstr_opn_arr(&w);
        for (int k = 0; k < i % 4; k++) jstr_int(&w, k);
        jstr_raw(&w, "null", 0);
        jstr_cls_arr(&w);
        jstr_akey(&w, "pos", 0);
        jstr_opn_obj(&w);
        jstr_akey_dbl(&w, "x", 0, -i / 3.0);
        jstr_akey_raw(&w, "y", 0, "[1,[2,[3]]]", 0);
        jstr_cls_obj(&w);
        jstr_cls_obj(&w);
    }
    jstr_cls_arr(&w);
    jstr_cls_obj(&w);
    std::string text(w.buf, w.len);
    jstr_free(&w);
    return text;
}

void BM_TokenizeMixed1MiB(benchmark::State &state) {
    tokenize(state, mixed_document());
}
BENCHMARK(BM_TokenizeMixed1MiB);

// Writing the parsed document back out into one reused buffer, as the server forwards values.
void BM_StringifyMixed1MiB(benchmark::State &state) {
    std::string text = mixed_document();
    const auto n = static_cast<int64_t>(text.size());
    json_ctx ctx;
    json_init_ctx(&ctx);
    json_token *root = json_read_ctx(&ctx, text.data(), static_cast<int32_t>(n));
    if (!root) state.SkipWithError("parse failed");
    json_buffer b{};
    for (auto _ : state) {
        int32_t len;
        benchmark::DoNotOptimize(json_stringify_buf(&b, root, &len));
    }
    state.SetBytesProcessed(state.iterations() * n);
    json_free_buffer(&b);
    json_free_ctx(&ctx);
}
BENCHMARK(BM_StringifyMixed1MiB);

// The strict reader, as a message from a client is read: the check and the parse.
void read_strict(benchmark::State &state, const std::string &text, int32_t bound, uint8_t want) {
    read_copies(state, text, [&](json_ctx *ctx, char *buf, int32_t len) {
        json_read_strict(ctx, buf, len, bound);
        return ctx->error == want;
    });
}

void BM_ReadStrictMessage(benchmark::State &state) {
    jstr w{};
    write_message(&w);
    const std::string text(w.buf, w.len);
    jstr_free(&w);
    read_strict(state, text, 1 << 20, JSON_OK);
}
BENCHMARK(BM_ReadStrictMessage);

void BM_ReadStrictMixed1MiB(benchmark::State &state) {
    read_strict(state, mixed_document(), 1 << 20, JSON_OK);
}
BENCHMARK(BM_ReadStrictMixed1MiB);

// A request whose list of one-letter strings (0) or zeros (1) fills 16 MiB: about 4 and 8 million
// tokens against the server's bound of 1 Mi, refused.
void BM_ReadStrictPastTheBound(benchmark::State &state) {
    const std::string element = state.range(0) == 0 ? R"("a")" : "0";
    const size_t n = ((16u << 20) - 1024) / (element.size() + 1);
    std::string text = R"({"jsonrpc":"2.0","id":7,"method":"m","params":{"list":[)";
    text.reserve(text.size() + n * (element.size() + 1) + 4);
    for (size_t i = 0; i < n; i++) {
        if (i != 0) text += ',';
        text += element;
    }
    text += "]}}";
    read_strict(state, text, 1 << 20, JSON_ERROR_TOO_MANY);
}
BENCHMARK(BM_ReadStrictPastTheBound)->DenseRange(0, 1)->Unit(benchmark::kMillisecond);

// A million objects of three members each, written into one array.
void BM_WriteMillionSmallObjects(benchmark::State &state) {
    constexpr int kObjects = 1000000;
    jstr w{};
    for (auto _ : state) {
        jstr_reset(&w);
        jstr_opn_arr(&w);
        for (int i = 0; i < kObjects; i++) {
            jstr_opn_obj(&w);
            jstr_akey_int(&w, "i", 0, i);
            jstr_akey_astr(&w, "n", 0, "var", 0);
            jstr_akey_dbl(&w, "v", 0, i * 0.5);
            jstr_cls_obj(&w);
        }
        jstr_cls_arr(&w);
        benchmark::DoNotOptimize(w.buf);
    }
    state.SetItemsProcessed(state.iterations() * kObjects);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * w.len));
    jstr_free(&w);
}
BENCHMARK(BM_WriteMillionSmallObjects)->Unit(benchmark::kMillisecond);

void BM_FormatDoubles(benchmark::State &state) {
    jstr w{};
    double v = 0.1;
    for (auto _ : state) {
        jstr_reset(&w);
        for (int i = 0; i < 100; i++) jstr_dbl(&w, v * i);
        benchmark::DoNotOptimize(w.buf);
    }
    state.SetItemsProcessed(state.iterations() * 100);
    jstr_free(&w);
}
BENCHMARK(BM_FormatDoubles);

}  // namespace
