/*
 * Loads the front end's schema script into schema_js with its CRC-32. It then fills schema_json
 * either from the saved "schema.json", when "schema.crc" holds that same CRC, or by evaluating the
 * script through js_evaluate and saving both files. init_schema_js must run before
 * init_schema_json, because the second compares against and evaluates what the first read. The
 * free_ steps release each text and null it, so a later init starts from nothing.
 */
#include "schema.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "crc.h"
#include "file.h"
#include "mem.h"
#include "schema_internal.h"

const char *param_schema_file = "../../html/index/schema.js";
uint32_t param_schema_timeout = 10000;
uint64_t param_schema_heap_limit = 134217728;
const char *schema_out_dir = nullptr;

void (*schema_on_log)(const char *, const char *) = nullptr;

char *schema_js = nullptr;
uint32_t schema_crc = 0;
char *schema_json = nullptr;

namespace {

// A generated file: in schema_out_dir when set, else beside the executable.
std::string out_file(const char *name) {
    if (schema_out_dir) return std::string(schema_out_dir) + "/" + name;
    const char *here = file_here(name);
    return here ? here : name;
}

std::string script_file() {
    // An absolute path is used as it stands; a relative one is resolved by file_here, and when
    // that gives null the path text itself is used.
    if (param_schema_file[0] == '/') return param_schema_file;
    const char *here = file_here(param_schema_file);
    return here ? here : param_schema_file;
}

uint32_t read_stored_crc() {
    // The buffer starts zeroed, so bytes the read does not fill count as 0. The four bytes are
    // little-endian: 78 56 34 12 give 0x12345678.
    unsigned char b[4] = {0, 0, 0, 0};
    file_read_block(out_file("schema.crc").c_str(), 0, b, 4);
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

}  // namespace

void schema_log(const char *tag, const char *fmt, ...) {
    // Without a hook no formatting is done at all.
    if (schema_on_log == nullptr) return;
    char line[1024];
    va_list ap;
    va_start(ap, fmt);
    // A message longer than 1023 characters is cut to fit the line buffer.
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    schema_on_log(tag, line);
}

void init_schema_js() {
    schema_log(" APP", "load schema...");
    const std::string path = script_file();
    if (!file_exists(path.c_str())) {
        schema_log(" APP", "error: schema file was not found: %s", path.c_str());
        return;
    }
    // The old text is freed only once the file is known to exist, so a missing file keeps the
    // previous script and CRC.
    free(schema_js);
    int64_t len = 0;
    schema_js = file_read(path.c_str(), &len);
    // A failed read leaves schema_js null and the CRC 0.
    schema_crc = schema_js ? crc32(schema_js, uint32_t(len)) : 0;
    schema_log(" APP", "schema loaded, crc %u", schema_crc);
}

void init_schema_json() {
    free(schema_json);
    schema_json = nullptr;
    // On a match the script is not evaluated; schema_json stays null when the saved JSON cannot be
    // read.
    if (read_stored_crc() == schema_crc) {
        schema_json = file_read_text(out_file("schema.json").c_str());
        return;
    }
    if (schema_js == nullptr) return;
    schema_log(" APP", "parse schema...");
    std::string json, error;
    if (js_evaluate(schema_js, param_schema_timeout, param_schema_heap_limit, &json, &error) != 0) {
        schema_log(" APP", "parser error: %s", error.c_str());
        return;
    }
    // The copy includes the terminating NUL, so schema_json is a complete C string.
    schema_json = static_cast<char *>(mem_alloc("schema", json.size() + 1));
    memcpy(schema_json, json.c_str(), json.size() + 1);
    // The CRC goes last: when anything before it fails, the next start evaluates again.
    const unsigned char crc[4] = {uint8_t(schema_crc), uint8_t(schema_crc >> 8),
                                  uint8_t(schema_crc >> 16), uint8_t(schema_crc >> 24)};
    int rc = file_replace(out_file("schema.json").c_str(), json.data(), int64_t(json.size()));
    // The CRC is written only after the JSON was saved.
    if (rc == 0) rc = file_replace(out_file("schema.crc").c_str(), crc, sizeof crc);
    if (rc != 0) {
        schema_log(" APP", "error: schema.json not saved: %s", strerror(rc));
        return;
    }
    schema_log(" APP", "schema parsed");
}

void free_schema_js() {
    free(schema_js);
    schema_js = nullptr;
}

void free_schema_json() {
    free(schema_json);
    schema_json = nullptr;
}
