"""An aioice agent for the interop test, spoken to over stdin/stdout.

It prints one JSON line with its credentials and host candidates, reads one
JSON line with the test's, connects, sends "from-aioice" on component 1,
waits for one datagram and prints a last JSON line with what it saw.
"""
import asyncio
import json
import sys

import aioice


async def main(controlling):
    conn = aioice.Connection(ice_controlling=controlling, components=1, use_ipv6=False)
    await conn.gather_candidates()
    mine = [
        {"foundation": c.foundation, "priority": c.priority, "host": c.host, "port": c.port}
        for c in conn.local_candidates
        if c.host == "10.99.0.1"
    ]
    print(json.dumps({"ufrag": conn.local_username, "pwd": conn.local_password,
                      "candidates": mine}), flush=True)
    theirs = json.loads(await asyncio.get_event_loop().run_in_executor(None, sys.stdin.readline))
    conn.remote_username = theirs["ufrag"]
    conn.remote_password = theirs["pwd"]
    for c in theirs["candidates"]:
        await conn.add_remote_candidate(aioice.Candidate(
            foundation=c["foundation"], component=1, transport="udp", priority=c["priority"],
            host=c["host"], port=c["port"], type="host"))
    await conn.add_remote_candidate(None)
    result = {"connected": False, "received": ""}
    try:
        await asyncio.wait_for(conn.connect(), 10)
        result["connected"] = True
        await conn.sendto(b"from-aioice", 1)
        data, _ = await asyncio.wait_for(conn.recvfrom(), 5)
        result["received"] = data.decode(errors="replace")
    except Exception as error:  # reported to the test, which fails
        result["error"] = repr(error)
    print(json.dumps(result), flush=True)
    await conn.close()


asyncio.run(main(sys.argv[1] == "controlling"))
