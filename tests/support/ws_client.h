// Header-only: Python's websockets library (Debian's python3-websockets under /usr/bin/python3)
// as an independent WebSocket client of the servers under test. The caller runs the child the
// way its server needs: to its end when the server is another process, or while its own loop
// serves.
#pragma once

#include <string>
#include <vector>

namespace test {

// Connects to argv[1] (with argv[2], when not empty, as the Cookie header), then for each further
// argument sends it as one text message and waits for the next message. Prints "got <message>"
// for each; on any failure, "failed <exception name>" and stops. "$result" in a message stands
// for the "result" member (as JSON) of the message received before it, or null: so a JSON-RPC
// call can use the answer to the previous one on the same connection, as a browser does.
// An argument "head:<n>:<k>" instead writes the header of a text message of n bytes and only k
// of its bytes, then waits: "closed <code>" when the server closes, and the rest is never sent.
constexpr char kPyWsClient[] = R"(
import asyncio, json, struct, sys, websockets
def head(n):
    # FIN and text, the length in its shortest form, and a zero mask key (the bytes stay as
    # they are).
    if n < 126:
        return bytes([0x81, 0x80 | n]) + bytes(4)
    if n < 65536:
        return bytes([0x81, 0x80 | 126]) + struct.pack(">H", n) + bytes(4)
    return bytes([0x81, 0x80 | 127]) + struct.pack(">Q", n) + bytes(4)
async def main():
    try:
        headers = {"Cookie": sys.argv[2]} if sys.argv[2] else {}
        async with websockets.connect(sys.argv[1], extra_headers=headers) as ws:
            last = "null"
            for text in sys.argv[3:]:
                if text.startswith("head:"):
                    n, k = (int(v) for v in text[5:].split(":"))
                    ws.transport.write(head(n) + b"x" * k)
                    try:
                        print("got", await ws.recv(), flush=True)
                    except websockets.ConnectionClosed:
                        print("closed", ws.close_code, flush=True)
                    return
                await ws.send(text.replace("$result", last))
                got = await ws.recv()
                print("got", got, flush=True)
                try:
                    last = json.dumps(json.loads(got)["result"])
                except Exception:
                    last = "null"
    except Exception as e:
        print("failed", type(e).__name__, flush=True)
asyncio.run(asyncio.wait_for(main(), 20))
)";

// The command line of the client for test::Child.
inline std::vector<std::string> ws_client_args(const std::string &url,
                                               const std::vector<std::string> &messages,
                                               const std::string &cookie = "") {
    std::vector<std::string> args{"/usr/bin/python3", "-c", kPyWsClient, url, cookie};
    args.insert(args.end(), messages.begin(), messages.end());
    return args;
}

}  // namespace test
