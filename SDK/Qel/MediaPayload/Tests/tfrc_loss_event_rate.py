#!/usr/bin/env python3
"""Loss event rate of RFC 5348 section 5, written from the RFC alone.

Reads one received packet per line, in arrival order: "seq arrival_ns rtt_us"
(seq is the 24-bit session sequence number and wraps); an empty line ends a
pattern. Prints the loss event rate p of each pattern as a decimal fraction,
one per line.

- 5.1: a packet is lost once NDUPACK = 3 packets with higher sequence numbers
  have been received while it is still missing.
- 5.2: its loss time is interpolated between the arrival times of the last
  packet received before it and the first received after it; a loss more than
  one RTT after the start of the current loss event starts a new one.
- 5.3: a closed loss interval runs from the first loss of one event up to the
  first loss of the next; the open interval I_0 from the first loss of the
  latest event up to and including the highest sequence number received. The
  receiver has no history before its first packet, so the stretch from the
  first packet to the first loss counts as the oldest interval.
- 5.4: I_mean = max(I_tot0, I_tot1) / W_tot with the weights
  1, 1, 1, 1, 0.8, 0.6, 0.4, 0.2 over at most eight intervals; p = 1 / I_mean.
"""
import bisect
import sys

NDUPACK = 3
WEIGHTS = [1.0, 1.0, 1.0, 1.0, 0.8, 0.6, 0.4, 0.2]
MOD = 1 << 24


def main():
    pattern = []
    for line in sys.stdin:
        if line.strip():
            pattern.append(tuple(int(x) for x in line.split()))
        elif pattern:
            print(repr(loss_event_rate(pattern)))
            pattern = []
    if pattern:
        print(repr(loss_event_rate(pattern)))


def loss_event_rate(lines):
    arrivals = []
    last = None
    for seq, t, rtt in lines:
        if last is None:
            ext = seq
        else:
            d = (seq - last) % MOD
            if d >= MOD // 2:
                d -= MOD
            ext = last + d
        last = max(last, ext) if last is not None else ext
        arrivals.append((ext, t, rtt))

    received = {}
    ordered = []  # the received numbers, sorted
    lost = set()
    starts = []  # (first lost seq, loss time) of each loss event
    first = arrivals[0][0]
    pending = first + 1  # lowest sequence number not yet settled
    for seq, t, rtt in arrivals:
        if seq in received or seq in lost or seq < first:
            continue
        received[seq] = (t, rtt)
        bisect.insort(ordered, seq)
        # Settle every number that is received, or lost by the NDUPACK rule.
        while True:
            if pending in received:
                pending += 1
                continue
            index = bisect.bisect_right(ordered, pending)
            if len(ordered) - index < NDUPACK:
                break
            before, after = ordered[index - 1], ordered[index]
            tb, ta = received[before][0], received[after][0]
            tloss = tb + (ta - tb) * (pending - before) / (after - before)
            if not starts or tloss > starts[-1][1] + received[after][1] * 1000:
                starts.append((pending, tloss))
            lost.add(pending)
            pending += 1

    if not starts:
        return 0.0
    highest = max(received)
    bounds = [first] + [s for s, _ in starts]
    closed = [bounds[i + 1] - bounds[i] for i in range(len(bounds) - 1)]
    intervals = [highest - bounds[-1] + 1] + closed[::-1]  # I_0, I_1, ...
    k = min(len(WEIGHTS), len(intervals) - 1)
    w_tot = sum(WEIGHTS[:k])
    i_tot0 = sum(WEIGHTS[i] * intervals[i] for i in range(k))
    i_tot1 = sum(WEIGHTS[i - 1] * intervals[i] for i in range(1, k + 1))
    return w_tot / max(i_tot0, i_tot1)


if __name__ == "__main__":
    main()
