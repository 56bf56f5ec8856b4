/* SPDX-License-Identifier: MIT */
/*
 * The memory models under which the translated library is checked, as store
 * buffers in front of one shared memory. The generated model defines which
 * one (TSO, PSO, X86_TSO or ZARCH), the number of threads NT, words NW and the
 * buffer depth BD, then includes this file.
 *
 * SPARC V9 (The SPARC Architecture Manual, Version 9, chapter 8 and
 * appendix D):
 *  - TSO (D.4.5): loads are performed in program order and stores reach
 *    memory in program order, through a FIFO store buffer; a load may be
 *    performed while earlier stores still wait in it, and a load sees its
 *    own thread's latest buffered store to the word first. An atomic
 *    load-store (swap, cas) is indivisible, and behaves as if followed by
 *    membar #LoadLoad|#LoadStore|#StoreStore: no #StoreLoad, so its own
 *    store may wait in the buffer while later loads are performed.
 *  - PSO (D.4.4): as TSO, but stores to different words may leave the
 *    buffer in any order unless a membar #StoreStore stands between them;
 *    stores to one word stay in order. Here an atomic's store is not
 *    ordered before later stores to other words either: the manual's
 *    ordering after an atomic is not assumed, which can only admit more
 *    outcomes than the processor shows.
 *  - membar (A.32): #StoreLoad waits until the buffer is empty; #StoreStore
 *    keeps every later store behind every earlier one (a no-op under TSO,
 *    which already does); #LoadLoad and #LoadStore are no-ops here, since
 *    loads are performed in order and before any later store leaves.
 *  - Atomics, operationally: the atomic reads the word (its own buffer
 *    first, else memory), appends its store to the buffer and holds the
 *    word until that store reaches memory. Meanwhile no other thread's
 *    store to the word reaches memory and no other thread's atomic store to
 *    it is performed; other threads' plain loads still see the old value.
 *    It does not wait for the thread's earlier stores to other words. A cas
 *    that fails stores nothing: it is an atomic read, which no store can
 *    split, so like a plain load it need not wait for another thread's
 *    hold; only a cas that is going to store waits for the word.
 *
 * x86-TSO (Intel SDM vol. 3A, 8.2.2 and 8.2.3; Sewell et al., "x86-TSO",
 * CACM 2010): the same FIFO buffer and own-buffer reads; a locked
 * instruction (lock cmpxchg, xchg with memory) waits until the buffer is
 * empty and reads and writes memory directly, so it is a full barrier;
 * mfence waits until the buffer is empty.
 *
 * z/Architecture (z/Architecture Principles of Operation, SA22-7832; the
 * sections cited by title):
 *  - Chapter 5, "Sequence of Storage References" (its "Conceptual Sequence"
 *    and "Storage-Operand Consistency"): as other CPUs observe them, a
 *    CPU's fetches and stores
 *    appear in the conceptual sequence, except that a store may be
 *    performed after a later fetch from another location: the FIFO buffer
 *    of TSO, a fetch seeing its own CPU's latest store to the word first.
 *    Stores are observed in one order by every CPU (one memory here).
 *  - Chapter 5, "CPU Serialization": a serializing operation completes
 *    every conceptually earlier access, as other CPUs observe it, before
 *    any later access is made: the buffer empties.
 *  - Chapter 7, "COMPARE AND SWAP", and chapter 5, "Interlocked-Update
 *    References": CS serializes before its fetch and again after it is
 *    complete, whether or not it stores; fetch and store are interlocked
 *    against every other CPU's update of the word. So CS waits until the
 *    buffer is empty and then acts on memory directly, as an x86 locked
 *    instruction does.
 *  - Chapter 7, "BRANCH ON CONDITION": BCR 15,0 serializes (with checkpoint
 *    synchronization, which orders nothing more for memory), and BCR 14,0
 *    serializes where the fast-BCR-serialization facility is installed
 *    (chapter 5, "CPU Serialization"; where it is not, BCR 14,0 is a
 *    no-op, and this model assumes the facility, which every z196 and
 *    later machine has).
 *
 * Caches, the interconnect and the operating system are not modelled: the
 * buffer is the only place where a store can wait.
 */

/* The processors whose atomics wait for the buffer and act on memory:
   no word is held by a buffered atomic store there. */
#if defined(X86_TSO) || defined(ZARCH)
#define DIRECT_ATOMICS
#endif

int mem[NW];
#if !defined(DIRECT_ATOMICS)
byte holder[NW];        /* 1 + the thread whose atomic store to the word is still buffered */
#endif

typedef buffer {
    byte n;             /* entries in use, oldest first */
    byte addr[BD];
    int val[BD];
    bit atom[BD];       /* the store of an atomic, holding its word */
    bit sep[BD];        /* PSO: a membar #StoreStore stands before this entry */
    bit pending;        /* PSO: a membar #StoreStore since the last store */
}
buffer buf[NT];

hidden byte scan;
hidden byte found;
hidden int mm_old;      /* the value an atomic read, until its register gets it */

/* A load: the thread's latest buffered store to the word, else memory. */
inline mm_load(t, a, r) {
    found = 0;
    scan = buf[t].n;
    do
    :: scan > 0 && !found ->
        scan--;
        if
        :: buf[t].addr[scan] == a -> r = buf[t].val[scan]; found = 1
        :: else
        fi
    :: else -> break
    od;
    if
    :: !found -> r = mem[a]
    :: else
    fi;
    scan = 0;
    found = 0
}

/* A store enters the buffer. A full buffer fails this assertion: that bound
   was too small for the program, which is no fault of the code under test. */
inline mm_store(t, a, v) {
    assert(buf[t].n < BD);
    buf[t].addr[buf[t].n] = a;
    buf[t].val[buf[t].n] = v;
    buf[t].atom[buf[t].n] = 0;
    buf[t].sep[buf[t].n] = buf[t].pending;
    buf[t].pending = 0;
    buf[t].n++
}

/* membar #StoreStore: later stores stay behind the ones buffered now. */
inline mm_membar_store_store(t) {
#if defined(PSO)
    if
    :: buf[t].n > 0 -> buf[t].pending = 1
    :: else
    fi
#else
    skip
#endif
}

/* membar #StoreLoad, and x86 mfence: wait until the buffer is empty. Like
   every rule that waits, it must come first in its step. */
inline mm_membar_store_load(t) {
    buf[t].n == 0
}

inline mm_mfence(t) {
    mm_membar_store_load(t)
}

/* membar #LoadLoad and #LoadStore: loads are performed in program order,
   and before any later store leaves the buffer, so there is nothing to do. */
inline mm_membar_load_load(t) {
    skip
}

inline mm_membar_load_store(t) {
    skip
}

#if !defined(DIRECT_ATOMICS)
/* Whether thread t may perform an atomic store on word a now. */
#define mm_may_hold(t, a)   (holder[a] == 0 || holder[a] == (t) + 1)

/* The store half of a SPARC atomic: buffered, and holding its word. */
inline mm_atomic_store(t, a, v) {
    mm_store(t, a, v);
    buf[t].atom[buf[t].n - 1] = 1;
    holder[a] = t + 1
}

/* swap: old gets the word, the word gets v (read before old is written,
   for swap [a], rd writes the register it reads). */
inline mm_swap(t, a, v, old) {
    mm_may_hold(t, a);
    mm_load(t, a, mm_old);
    mm_atomic_store(t, a, v);
    old = mm_old;
    mm_old = 0
}

/* cas: old gets the word; if it equals expected the word gets v. A cas that
   would store while another thread holds the word waits, and reads again
   once the word is let go. */
inline mm_cas(t, a, expected, v, old) {
    do
    :: mm_load(t, a, mm_old);
       if
       :: mm_old != (expected) -> break
       :: mm_old == (expected) && mm_may_hold(t, a) -> mm_atomic_store(t, a, v); break
       :: else -> mm_may_hold(t, a)
       fi
    od;
    old = mm_old;
    mm_old = 0
}
#else
/* x86 locked instructions (lock cmpxchg, xchg with memory): wait until the
   buffer is empty, then read and write memory at once. */
inline mm_locked_xchg(t, a, v, old) {
    buf[t].n == 0;
    mm_old = mem[a];
    mem[a] = v;
    old = mm_old;
    mm_old = 0
}

inline mm_locked_cmpxchg(t, a, expected, v, old) {
    buf[t].n == 0;
    mm_old = mem[a];
    if
    :: mm_old == (expected) -> mem[a] = v
    :: else
    fi;
    old = mm_old;
    mm_old = 0
}

/* z/Architecture serialization (BCR 15,0, BCR 14,0, and CS before and
   after): every earlier store reaches memory before anything later. */
inline mm_serialize(t) {
    buf[t].n == 0
}

/* z/Architecture COMPARE AND SWAP: serialized, then the word fetched and,
   if it equals expected, stored, interlocked, in memory directly; nothing
   is left buffered, which is the serialization after it. */
inline mm_cs(t, a, expected, v, old) {
    mm_serialize(t);
    mm_old = mem[a];
    if
    :: mm_old == (expected) -> mem[a] = v
    :: else
    fi;
    old = mm_old;
    mm_old = 0
}
#endif

/* Whether entry i of thread t's buffer may reach memory now. Under TSO and
   x86-TSO only the oldest may. Under PSO an entry may pass earlier ones
   to other words, unless a membar #StoreStore stands between them. A SPARC
   store may not reach memory while another thread holds its word. */
#if defined(PSO)
#if BD > 4
#error "mm_may_pass names the first three entries only"
#endif
#define mm_may_pass(t, i, k) ((k) >= (i) || (buf[t].addr[k] != buf[t].addr[i] && !buf[t].sep[(k) + 1]))
#define mm_in_order(t, i)   (mm_may_pass(t, i, 0) && mm_may_pass(t, i, 1) && mm_may_pass(t, i, 2))
#else
#define mm_in_order(t, i)   ((i) == 0)
#endif
#if defined(DIRECT_ATOMICS)
#define mm_may_drain(t, i)  (buf[t].n > (i) && mm_in_order(t, i))
#else
#define mm_may_drain(t, i)  (buf[t].n > (i) && mm_in_order(t, i) && mm_may_hold(t, buf[t].addr[i]))
#endif

/* Entry i of thread t's buffer reaches memory (the generated drainers check
   mm_may_drain first). A word is let go when its last buffered atomic store leaves. */
inline mm_drain(t, i) {
    mem[buf[t].addr[i]] = buf[t].val[i];
#if !defined(DIRECT_ATOMICS)
    if
    :: buf[t].atom[i] ->
        found = 0;
        scan = i + 1;
        do
        :: scan < buf[t].n ->
            if
            :: buf[t].atom[scan] && buf[t].addr[scan] == buf[t].addr[i] -> found = 1
            :: else
            fi;
            scan++
        :: else -> break
        od;
        if
        :: !found -> holder[buf[t].addr[i]] = 0
        :: else
        fi;
        found = 0;
        scan = 0
    :: else
    fi;
#endif
    scan = i;
    do
    :: scan + 1 < buf[t].n ->
        buf[t].addr[scan] = buf[t].addr[scan + 1];
        buf[t].val[scan] = buf[t].val[scan + 1];
        buf[t].atom[scan] = buf[t].atom[scan + 1];
        buf[t].sep[scan] = buf[t].sep[scan + 1];
        scan++
    :: else -> break
    od;
    buf[t].n--;
    buf[t].addr[buf[t].n] = 0;
    buf[t].val[buf[t].n] = 0;
    buf[t].atom[buf[t].n] = 0;
    buf[t].sep[buf[t].n] = 0;
    buf[t].sep[0] = 0;
    if
    :: buf[t].n == 0 -> buf[t].pending = 0
    :: else
    fi;
    scan = 0
}
