function FindProxyForURL(url, host) { var s = host; for (;;) s = s + s; }
