/* A libnice agent for the ICE interop tests, spoken to over stdin/stdout in
 * the same lines as the aioice peer:
 *
 *   usage: qel_peer_ice_nice ADDRESS controlling|controlled
 *
 * It gathers host candidates on ADDRESS only, prints one JSON line with its
 * credentials and candidates, reads one JSON line with the test's
 * ({"ufrag": .., "pwd": .., "candidates": [{"foundation": .., "priority": ..,
 * "host": .., "port": ..}]}), connects component 1, sends "from-libnice",
 * waits for one datagram and prints a last JSON line with what it saw.
 * libnice's own debug output goes to stderr (NICE_DEBUG, G_MESSAGES_DEBUG). */
#include <glib.h>
#include <nice/agent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* The callbacks below record what happened in these variables and main reads them between runs of
   the loop. A flag set before a wait begins still counts, because RunUntil tests its condition
   before it runs the loop. */
static GMainLoop* loop;
static gboolean gathered;
static gboolean connected;
static gboolean failed;
/* Starts out empty, being static, and HaveData takes an empty string to mean that nothing has come
   yet. */
static char received[256];

static void GatheringDone(NiceAgent* agent, guint stream, gpointer data)
{
    (void)agent;
    (void)stream;
    (void)data;
    gathered = TRUE;
    g_main_loop_quit(loop);
}

static void StateChanged(NiceAgent* agent, guint stream, guint component, guint state,
                         gpointer data)
{
    (void)agent;
    (void)stream;
    (void)component;
    (void)data;
    /* Only these two states end the wait; the ones on the way there return without waking the
       loop. Neither flag is ever cleared again. */
    if (state == NICE_COMPONENT_STATE_READY)
        connected = TRUE;
    else if (state == NICE_COMPONENT_STATE_FAILED)
        failed = TRUE;
    else
        return;
    g_main_loop_quit(loop);
}

static void Received(NiceAgent* agent, guint stream, guint component, guint length, gchar* buffer,
                     gpointer data)
{
    (void)agent;
    (void)stream;
    (void)component;
    (void)data;
    /* The datagram carries no terminator, so one byte is kept for it: of 300 bytes the first 255
       are stored. */
    if (length >= sizeof received)
        length = sizeof received - 1;
    memcpy(received, buffer, length);
    received[length] = '\0';
    g_main_loop_quit(loop);
}

/* The id of the pending timeout, 0 when there is none. GLib ids are above 0, so RunUntil also
   reads it as "time is not up yet". */
static guint timer;

static gboolean Quit(gpointer data)
{
    (void)data;
    /* Clearing the id ends the loop in RunUntil and keeps it from removing a source that
       G_SOURCE_REMOVE already destroys. */
    timer = 0;
    g_main_loop_quit(loop);
    return G_SOURCE_REMOVE;
}

static gboolean Settled(void)
{
    return connected || failed;
}
static gboolean HaveData(void)
{
    return received[0] != '\0';
}
static gboolean Gathered(void)
{
    return gathered;
}

/* Runs the loop until done() holds or seconds pass; every callback above
 * wakes the loop so that done() is looked at again. */
static void RunUntil(gboolean (*done)(void), guint seconds)
{
    timer = g_timeout_add_seconds(seconds, Quit, NULL);
    /* A callback may quit the loop for something else, such as a datagram that comes before the
       state settles. The loop then runs again under the same timer, so the total wait stays within
       the limit. */
    while (!done() && timer)
        g_main_loop_run(loop);
    /* Without this, a timer left over from the 5 s gathering wait would fire during the 10 s
       connection wait and cut it short. */
    if (timer)
        g_source_remove(timer);
    timer = 0;
}

/* The string value of "key" in line, copied into out. */
static gboolean Text(const char* line, const char* key, char* out, size_t size)
{
    char pattern[64];
    /* For "ufrag" this searches for "ufrag": " with exactly one space after the colon. The first
       match in the line wins, so of several candidates the first one's fields are read. */
    snprintf(pattern, sizeof pattern, "\"%s\": \"", key);
    const char* at = strstr(line, pattern);
    if (!at)
        return FALSE;
    at += strlen(pattern);
    const char* end = strchr(at, '"');
    /* Equality fails too, since the terminator needs a byte: a 256-byte buffer takes at most 255
       characters. */
    if (!end || (size_t)(end - at) >= size)
        return FALSE;
    memcpy(out, at, (size_t)(end - at));
    out[end - at] = '\0';
    return TRUE;
}

/* Finds the key as Text does, but without an opening quote; the digits end at the first other
   character, such as a comma or brace. */
static gboolean Number(const char* line, const char* key, unsigned long* out)
{
    char pattern[64];
    snprintf(pattern, sizeof pattern, "\"%s\": ", key);
    const char* at = strstr(line, pattern);
    if (!at)
        return FALSE;
    *out = strtoul(at + strlen(pattern), NULL, 10);
    return TRUE;
}

/* GLib writes debug messages to stdout, which carries the peer lines. */
static void ToStderr(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer data)
{
    (void)level;
    (void)data;
    fprintf(stderr, "%s: %s\n", domain ? domain : "", message);
}

int main(int argc, char** argv)
{
    /* Installed before the first libnice call, so that messages logged during set-up stay out of
       the JSON lines too. */
    g_log_set_default_handler(ToStderr, NULL);
    if (argc != 3)
    {
        fprintf(stderr, "usage: %s ADDRESS controlling|controlled\n", argv[0]);
        return 2;
    }
    gboolean controlling = strcmp(argv[2], "controlling") == 0;
    loop = g_main_loop_new(NULL, FALSE);
    NiceAgent* agent = nice_agent_new(g_main_loop_get_context(loop), NICE_COMPATIBILITY_RFC5245);
    g_object_set(agent, "controlling-mode", controlling, "ice-tcp", FALSE, "upnp", FALSE, NULL);
    NiceAddress local;
    /* With an address added explicitly, libnice gathers on it instead of on all the interfaces it
       finds. */
    if (!nice_address_set_from_string(&local, argv[1]) ||
        !nice_agent_add_local_address(agent, &local))
        return 2;
    /* Connected before gathering starts, so that an early signal is not missed. */
    g_signal_connect(agent, "candidate-gathering-done", G_CALLBACK(GatheringDone), NULL);
    g_signal_connect(agent, "component-state-changed", G_CALLBACK(StateChanged), NULL);
    guint stream = nice_agent_add_stream(agent, 1);
    nice_agent_attach_recv(agent, stream, 1, g_main_loop_get_context(loop), Received, NULL);
    if (!nice_agent_gather_candidates(agent, stream))
        return 2;
    /* Running out of time is not an error here: the line below then lists the candidates found so
       far. */
    RunUntil(Gathered, 5);

    gchar* ufrag = NULL;
    gchar* pwd = NULL;
    nice_agent_get_local_credentials(agent, stream, &ufrag, &pwd);
    printf("{\"ufrag\": \"%s\", \"pwd\": \"%s\", \"candidates\": [", ufrag, pwd);
    GSList* mine = nice_agent_get_local_candidates(agent, stream, 1);
    const char* separator = "";
    for (GSList* i = mine; i; i = i->next)
    {
        NiceCandidate* c = i->data;
        char host[NICE_ADDRESS_STRING_LEN];
        nice_address_to_string(&c->addr, host);
        printf("%s{\"foundation\": \"%s\", \"priority\": %u, \"host\": \"%s\", \"port\": %u}",
               separator, c->foundation, c->priority, host, nice_address_get_port(&c->addr));
        separator = ", ";
    }
    printf("]}\n");
    /* Output to a pipe is buffered in full; unflushed, the test would wait for this line while
       fgets below waits for the test. */
    fflush(stdout);
    g_slist_free_full(mine, (GDestroyNotify)nice_candidate_free);
    g_free(ufrag);
    g_free(pwd);

    char line[8192];
    if (!fgets(line, sizeof line, stdin))
        return 2;
    char theirUfrag[256];
    char theirPwd[256];
    char foundation[NICE_CANDIDATE_MAX_FOUNDATION];
    char host[64];
    unsigned long priority = 0;
    unsigned long port = 0;
    if (!Text(line, "ufrag", theirUfrag, sizeof theirUfrag) ||
        !Text(line, "pwd", theirPwd, sizeof theirPwd) ||
        !Text(line, "foundation", foundation, sizeof foundation) ||
        !Text(line, "host", host, sizeof host) || !Number(line, "priority", &priority) ||
        !Number(line, "port", &port))
        return 2;
    nice_agent_set_remote_credentials(agent, stream, theirUfrag, theirPwd);
    NiceCandidate* theirs = nice_candidate_new(NICE_CANDIDATE_TYPE_HOST);
    theirs->stream_id = stream;
    theirs->component_id = 1;
    theirs->transport = NICE_CANDIDATE_TRANSPORT_UDP;
    theirs->priority = (guint32)priority;
    g_strlcpy(theirs->foundation, foundation, sizeof theirs->foundation);
    nice_address_set_from_string(&theirs->addr, host);
    nice_address_set_port(&theirs->addr, (guint)port);
    GSList* remote = g_slist_append(NULL, theirs);
    nice_agent_set_remote_candidates(agent, stream, 1, remote);
    /* The list can go at once because the agent keeps its own copies of the candidates. */
    g_slist_free_full(remote, (GDestroyNotify)nice_candidate_free);

    RunUntil(Settled, 10);
    if (connected)
    {
        nice_agent_send(agent, stream, 1, strlen("from-libnice"), "from-libnice");
        /* Returns at once if the datagram already came while the state was settling. */
        RunUntil(HaveData, 5);
    }
    /* Printed after a failure or timeout as well, and the exit status is still 0, so the outcome
       has to be read from this line. */
    printf("{\"connected\": %s, \"received\": \"%s\"}\n", connected ? "true" : "false", received);
    fflush(stdout);
    nice_agent_remove_stream(agent, stream);
    g_object_unref(agent);
    g_main_loop_unref(loop);
    return 0;
}
