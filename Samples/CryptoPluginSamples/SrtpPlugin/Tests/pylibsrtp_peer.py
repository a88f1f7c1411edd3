#!/usr/bin/python3
"""libsrtp2 through pylibsrtp, as a second reference for the plug-in's packets.

Usage: pylibsrtp_peer.py <suite> <hex master key+salt>; suites aes128-80 and
aes128-32. Reads lines "<op> <hex packet>" (p/u for RTP, P/U for RTCP) and
answers each with the hex result or "error <text>".
"""
import sys

import pylibsrtp

PROFILES = {
    "aes128-80": pylibsrtp.Policy.SRTP_PROFILE_AES128_CM_SHA1_80,
    "aes128-32": pylibsrtp.Policy.SRTP_PROFILE_AES128_CM_SHA1_32,
}


def session(key, profile, ssrc_type, repeat):
    policy = pylibsrtp.Policy(key=key, ssrc_type=ssrc_type, srtp_profile=profile)
    policy.window_size = 1024
    policy.allow_repeat_tx = repeat
    return pylibsrtp.Session(policy=policy)


def main():
    profile = PROFILES[sys.argv[1]]
    key = bytes.fromhex(sys.argv[2])
    tx = session(key, profile, pylibsrtp.Policy.SSRC_ANY_OUTBOUND, True)
    rx = session(key, profile, pylibsrtp.Policy.SSRC_ANY_INBOUND, False)
    ops = {"p": tx.protect, "u": rx.unprotect, "P": tx.protect_rtcp, "U": rx.unprotect_rtcp}
    for line in sys.stdin:
        line = line.strip()
        if len(line) < 2:
            continue
        try:
            print(ops[line[0]](bytes.fromhex(line[2:])).hex())
        except pylibsrtp.Error as error:
            print("error", error)
    return 0


if __name__ == "__main__":
    sys.exit(main())
