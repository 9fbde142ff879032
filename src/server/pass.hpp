// A pass of the server, whichever engine the configuration runs, and the end from outside.
#pragma once

namespace qd {

struct Server;

// One pass: one at a time, the four state blocks in their fixed order, then PASS_PAUSE_MS;
// with Parallel on, one wait of that engine and what follows it. First, when the port was held
// by another program at start-up, the port is tried again once it is due.
void pass(Server& srv);

// The server is being ended from outside: each dialogue in progress gets its journal line, with
// what it has done so far. For a pause or a wait of either engine, where the dialogues' state is
// whole.
void journal_interrupted(Server& srv);

// The run ends, from outside or by a fatal error: the dialogues in progress journalled as
// journal_interrupted says, then, when journal lines were lost, how many.
void end_of_run(Server& srv);

// The same, for an end at once on another thread than the server's, which is held where it
// cannot act (ending.hpp): once the journal is taken from the server's thread, each dialogue
// that has no line yet gets it; nothing is written to the console. Nothing at all when the
// server's thread stays inside a journal write.
void journal_interrupted_at_once(Server& srv);

}  // namespace qd
