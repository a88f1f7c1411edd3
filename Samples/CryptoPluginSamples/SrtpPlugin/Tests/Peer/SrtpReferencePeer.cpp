// libsrtp2 with its own ciphers, as the reference the plug-in's packets are
// compared with. Usage: srtp_reference_peer <suite> <hex master key+salt>
// Reads lines "<op> <hex packet>" from stdin, op p/u (protect/unprotect RTP)
// or P/U (RTCP); answers each with the hex result or "error <code>".
// Suites: aes128-80, aes128-32, aes256-80, aes256-32, aes128-null, null-80.
#include <srtp2/srtp.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

namespace
{
// Fills the policy from the suite's name; an unknown name returns false and leaves it untouched.
bool SetSuite(const std::string& suite, srtp_crypto_policy_t* p)
{
    if (suite == "aes128-80")
        srtp_crypto_policy_set_rtp_default(p);
    else if (suite == "aes128-32")
        srtp_crypto_policy_set_aes_cm_128_hmac_sha1_32(p);
    else if (suite == "aes256-80")
        srtp_crypto_policy_set_aes_cm_256_hmac_sha1_80(p);
    else if (suite == "aes256-32")
        srtp_crypto_policy_set_aes_cm_256_hmac_sha1_32(p);
    else if (suite == "aes128-null")
        srtp_crypto_policy_set_aes_cm_128_null_auth(p);
    else if (suite == "null-80")
        srtp_crypto_policy_set_null_cipher_hmac_sha1_80(p);
    else
        return false;
    return true;
}

std::vector<uint8_t> FromHex(const std::string& hex)
{
    std::vector<uint8_t> out;
    // Comparing i + 1 keeps an empty string from wrapping below zero and drops a last single
    // digit: "abc" gives the one octet ab.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

std::string ToHex(const uint8_t* data, int length)
{
    std::string out;
    // Two digits and the terminating zero that snprintf writes.
    char two[3];
    for (int i = 0; i < length; ++i)
    {
        std::snprintf(two, sizeof two, "%02x", data[i]);
        out += two;
    }
    return out;
}
} // namespace

int main(int argc, char** argv)
{
    if (argc != 3)
        return 2;
    std::vector<uint8_t> key = FromHex(argv[2]);
    // Pads with zeroes, so that a short key cannot make libsrtp read past the vector; the longest
    // suite here needs 46 octets. The resize must come before key.data() is taken, as it may move
    // the storage.
    key.resize(64, 0);
    if (srtp_init() != srtp_err_status_ok)
        return 3;
    srtp_policy_t tx = {}, rx = {};
    // Under the 32-bit suites SRTCP keeps the 80-bit tag (RFC 5764).
    std::string rtcpSuite = argv[1];
    // "aes128-32" becomes "aes128-80" for RTCP, while RTP keeps the suite as given.
    if (rtcpSuite.size() > 3 && rtcpSuite.compare(rtcpSuite.size() - 3, 3, "-32") == 0)
        rtcpSuite.replace(rtcpSuite.size() - 3, 3, "-80");
    if (!SetSuite(argv[1], &tx.rtp) || !SetSuite(rtcpSuite, &tx.rtcp))
        return 4;
    tx.key = key.data();
    tx.window_size = 1024;
    // Copied before the sender's own fields are set, so rx keeps allow_repeat_tx at 0.
    rx = tx;
    tx.ssrc.type = ssrc_any_outbound;
    tx.allow_repeat_tx = 1;
    rx.ssrc.type = ssrc_any_inbound;
    srtp_t protect = nullptr, unprotect = nullptr;
    if (srtp_create(&protect, &tx) != srtp_err_status_ok ||
        srtp_create(&unprotect, &rx) != srtp_err_status_ok)
        return 5;
    std::string line;
    // Both contexts live across all lines, so rollover counters and replay windows carry over and
    // the order of the packets matters.
    while (std::getline(std::cin, line))
    {
        // substr(2) would throw on a shorter line. Such lines get no answer.
        if (line.size() < 2)
            continue;
        std::vector<uint8_t> packet = FromHex(line.substr(2));
        // Taken before the buffer grows, so it counts the packet alone and not the room for the
        // trailer.
        int length = int(packet.size());
        packet.resize(packet.size() + SRTP_MAX_TRAILER_LEN + 4);
        // Stays in place for an unknown op, which is then answered with an error line.
        srtp_err_status_t status = srtp_err_status_fail;
        switch (line[0])
        {
        case 'p':
            status = srtp_protect(protect, packet.data(), &length);
            break;
        case 'u':
            status = srtp_unprotect(unprotect, packet.data(), &length);
            break;
        case 'P':
            status = srtp_protect_rtcp(protect, packet.data(), &length);
            break;
        case 'U':
            status = srtp_unprotect_rtcp(unprotect, packet.data(), &length);
            break;
        }
        // No explicit flush is needed for a caller that waits for each answer: std::cin is tied to
        // std::cout, so the next read flushes it.
        if (status == srtp_err_status_ok)
            std::cout << ToHex(packet.data(), length) << "\n";
        else
            std::cout << "error " << int(status) << "\n";
    }
    srtp_dealloc(protect);
    srtp_dealloc(unprotect);
    srtp_shutdown();
    return 0;
}
