function FindProxyForURL(url, host) {
    if (isPlainHostName(host) || dnsDomainIs(host, ".intranet.example")) return "DIRECT";
    if (isInNet(host, "10.0.0.0", "255.0.0.0")) return "DIRECT";
    if (shExpMatch(url, "https://*.portal.example.net/*")) return "PROXY squid:3128; DIRECT";
    if (weekdayRange("MON", "FRI") && timeRange(8, 18)) return "PROXY day:8080";
    if (dateRange("JAN", "MAR")) return "PROXY q1:8080";
    return "PROXY fallback:80";
}
