/* SPDX-License-Identifier: MIT */
/*
 * The checked build's first call in a process, as unix/checks.cpp makes it:
 * this_process(), record(), the record's find and its updates, and the lock
 * calls around them (atomics-sparc.cpp), one statement per read or write of
 * a shared word, in the code's order. A correct program runs on it:
 *
 *   parent, thread A:  perhaps enters a lock of its own; forks
 *   parent, thread B:  try-enters a lock X (its first call) and leaves it
 *   child, thread A:   leaves its copies of X and of B's handler's lock if
 *                      they were held, then its own lock if it entered it
 *   child, thread D:   started by the child, try-enters a lock and leaves it
 *   each thread:       one signal handler, at any point, that try-enters a
 *                      lock of its own and leaves it
 *
 * The parent is the first process to call (no ancestor called), and forks
 * once. The fork falls at any point of A, in a handler that interrupted a
 * call of A's as well as between calls: the child goes on from there with
 * what A had read. The kernel takes the wipe-on-fork advice or not, and the child
 * gets a new process id or, in a new process-id namespace, its parent's.
 * Two limits, which the documents state: where the advice is not taken the
 * id is all there is, so a child with its parent's id is not searched
 * there; and a child with its parent's id whose fork interrupted the
 * process's first call, on the forking thread, can finish that call on
 * what the parent had read and take its parent's generation, so such a
 * fork falls only between A's calls.
 *
 * Every interleaving is searched. Checked: no call of the correct program
 * is stopped as a misuse; every thread's record ends empty and never fills
 * up; no record of a thread that the child started or of a process that
 * was not forked is marked as made in a parent.
 *
 * SWAP_BEFORE_STAMPS: try-enter swaps before the record looks up the process.
 * STORED_FINDING: every first call stores its own finding of the fork, and
 * the generation and stamp are plain stores.
 */

#define A 0
#define B 1
#define D 2
#define THREADS 3
#define CAP 2
#define NONE 255

/* The lock words: each thread's own and its handler's. */
#define OWN(t) (t)
#define HANDLERS(t) (3 + (t))
byte lockw[6];

/* The process's words: the wiped word, the latest generation, the stamp,
   and (STORED_FINDING) the stored finding. */
byte W;
byte L;
byte S;
bit F;
byte process_id = 1;
byte tid_of_A = 1;
#define TID(t) ((t) == A -> tid_of_A : ((t) == B -> 11 : 12))

bool wiped;        /* the kernel takes MADV_WIPEONFORK */
byte child_pid;
bool forked;       /* the fork has happened: B is the parent's, and stops */

/* Each thread's record (thread-local, copied into the child with A). */
byte rec_gen[THREADS];
byte rec_proc[THREADS];
bit rec_forked[THREADS];
byte rec_count[THREADS];
byte rec_slot[THREADS * CAP];

bool in_handler[THREADS];
bool in_call_of_A;

#define MISUSE(what) printf("MISUSE: "); printf(what); printf("\n"); assert(false)

#ifndef STORED_FINDING
inline this_process(gen, id, fk)
{
    id = process_id;
    mark = W;
    latest = L;
    stamp = S;
    if
    :: mark != 0 && latest == mark / 2 && stamp / 2 == id -> skip
    :: else ->
        if
        :: mark == 0 ->
            fresh = (latest + 1) * 2 + (latest != 0 -> 1 : 0);
            atomic { if :: W == mark -> W = fresh; mark = fresh :: else -> mark = W fi }
        :: else -> skip
        fi;
        L = mark / 2;
        if
        :: stamp / 2 != id ->
            fresh = id * 2 + (stamp != 0 -> 1 : 0);
            atomic { if :: S == stamp -> S = fresh; stamp = fresh :: else -> stamp = S fi }
        :: else -> skip
        fi
    fi;
    gen = mark / 2;
    fk = (mark | stamp) & 1
}
#else
inline this_process(gen, id, fk)
{
    id = process_id;
    mark = W;
    if
    :: mark != 0 && S == id -> gen = W; fk = F
    :: else ->
        latest = L;
        gen = W;
        stamp = S;
        fk = (gen == 0 && latest != 0) || (stamp != 0 && stamp != id);
        F = fk;
        if
        :: gen == 0 ->
            atomic { if :: W == 0 -> W = latest + 1; gen = latest + 1 :: else -> gen = W fi };
            L = gen
        :: else -> skip
        fi;
        S = id
    fi
}
#endif

inline record(t)
{
    this_process(gen, id, fk);
    made_in = rec_gen[t];
    made_by = rec_proc[t];
    if
    :: made_in == gen && made_by == id -> skip
    :: else ->
        if
        :: (made_in != 0 && made_in != gen) || (made_by != 0 && made_by != id) || (fk && TID(t) == id) ->
            rec_forked[t] = 1
        :: else -> skip
        fi;
        rec_count[t] = 0;
        rec_slot[t * CAP] = 0;
        rec_slot[t * CAP + 1] = 0;
        rec_gen[t] = gen;
        rec_proc[t] = id
    fi
}

inline find(t, lock, at)
{
    n = rec_count[t];
    i = 0;
    at = NONE;
    do
    :: i < n && at == NONE ->
        if
        :: rec_slot[t * CAP + i] == lock + 1 -> at = i
        :: else -> skip
        fi;
        i++
    :: else -> break
    od
}

inline record_held(t, lock)
{
    record(t);
    n = rec_count[t];
    assert(n < CAP);
    rec_count[t] = n + 1;
    rec_slot[t * CAP + n] = lock + 1
}

inline try_enter(t, lock, got)
{
    if
    :: lockw[lock] == 0 || lockw[lock] == 1
    :: else -> MISUSE("try-enter: a lock word neither 0 nor 1")
    fi;
#ifndef SWAP_BEFORE_STAMPS
    record(t);
#endif
    atomic { got = (lockw[lock] == 0); lockw[lock] = 1 };
    if
    :: got -> record_held(t, lock)
    :: else -> skip
    fi
}

inline enter(t, lock)
{
    if
    :: lockw[lock] == 0 || lockw[lock] == 1
    :: else -> MISUSE("enter: a lock word neither 0 nor 1")
    fi;
    record(t);
    find(t, lock, at);
    if
    :: at != NONE -> MISUSE("enter: this thread already holds the lock")
    :: else -> skip
    fi;
    do
    :: atomic { got = (lockw[lock] == 0); lockw[lock] = 1 };
       if
       :: got -> break
       :: else -> lockw[lock] == 0
       fi
    od;
    record_held(t, lock)
}

inline leave(t, lock)
{
    if
    :: lockw[lock] == 0 || lockw[lock] == 1
    :: else -> MISUSE("leave: a lock word neither 0 nor 1")
    fi;
    if
    :: lockw[lock] == 0 -> MISUSE("leave: the lock is free")
    :: else -> skip
    fi;
    record(t);
    find(t, lock, at);
    if
    :: at != NONE ->
        n = rec_count[t] - 1;
        rec_slot[t * CAP + at] = rec_slot[t * CAP + n];
        rec_slot[t * CAP + n] = 0;
        rec_count[t] = n
    :: at == NONE && rec_forked[t] -> skip
    :: else -> MISUSE("leave: this thread does not hold the lock")
    fi;
    lockw[lock] = 0
}

/* The locals of one call: each thread and each handler has its own. */
#define LOCALS byte id, gen, mark, latest, stamp, fresh, made_in, made_by, n, i, at; bit fk; bool got

/* A handler on thread t, once, at any point of it: a lock of its own. */
inline handler_body(t)
{
    try_enter(t, HANDLERS(t), got);
    if
    :: got -> leave(t, HANDLERS(t))
    :: else -> skip
    fi
}

proctype ThreadA() provided (!in_handler[A])
{
    LOCALS;
    bool entered_own;
    if
    :: in_call_of_A = true; enter(A, OWN(A)); in_call_of_A = false; entered_own = true
    :: skip
    fi;
end_unforked:
    forked;
    /* The child: the copies of locks that B and its handler held. */
    if
    :: lockw[OWN(B)] == 1 -> leave(A, OWN(B))
    :: else -> skip
    fi;
    if
    :: lockw[HANDLERS(B)] == 1 -> leave(A, HANDLERS(B))
    :: else -> skip
    fi;
    if
    :: entered_own -> leave(A, OWN(A))
    :: else -> skip
    fi;
    !in_handler[A];
    assert(rec_count[A] == 0)
}

proctype HandlerA() provided (in_handler[A])
{
    LOCALS;
end_idle:
    atomic { !in_handler[A] -> in_handler[A] = true };
    handler_body(A);
    in_handler[A] = false
}

/* The fork, by A, at any point of A: between its calls, or in a handler
   that interrupted one. The child has thread A alone. */
proctype ForkA()
{
end_idle:
    atomic {
        !in_handler[A] && (child_pid != 1 || !in_call_of_A) ->
        forked = true;
        process_id = child_pid;
        tid_of_A = child_pid;
        if
        :: wiped -> W = 0
        :: else -> skip
        fi
    }
}

proctype ThreadB() provided (!forked && !in_handler[B])
{
    LOCALS;
    try_enter(B, OWN(B), got);
    if
    :: got -> leave(B, OWN(B))
    :: else -> skip
    fi;
    !in_handler[B];
    assert(rec_count[B] == 0 && rec_forked[B] == 0)
}

proctype HandlerB() provided (!forked && in_handler[B])
{
    LOCALS;
end_idle:
    atomic { !forked && !in_handler[B] -> in_handler[B] = true };
    handler_body(B);
    in_handler[B] = false
}

/* A thread that the child starts, at any point of the child. */
proctype ThreadD() provided (!in_handler[D])
{
    LOCALS;
end_unforked:
    forked;
    try_enter(D, OWN(D), got);
    if
    :: got -> leave(D, OWN(D))
    :: else -> skip
    fi;
    !in_handler[D];
    assert(rec_count[D] == 0 && rec_forked[D] == 0)
}

proctype HandlerD() provided (in_handler[D])
{
    LOCALS;
end_idle:
    atomic { forked && !in_handler[D] -> in_handler[D] = true };
    handler_body(D);
    in_handler[D] = false
}

/* In a process that was not forked, no record is taken for a parent's. */
active proctype Unforked()
{
end_watch:
    atomic {
        !forked && (rec_forked[A] || rec_forked[B]) -> MISUSE("a record marked as a parent's without a fork")
    }
}

init
{
    atomic {
        if
        :: wiped = true; child_pid = 2
        :: wiped = true; child_pid = 1
        :: wiped = false; child_pid = 2
        fi;
        run ThreadA(); run HandlerA(); run ForkA();
        run ThreadB(); run HandlerB();
        run ThreadD(); run HandlerD()
    }
}
