// The intrusive lists: every container walked through one table of operation sequences.
#include <algorithm>
#include <functional>
#include <sstream>
#include <vector>

#include "records_test_util.h"

namespace {

// One container instance, seen through plain integers.
struct ListKind {
    const char* name;
    // Each hook returns or takes plain handle indices, so one loop can drive every container type.
    std::function<int()> newChild;
    std::function<int()> newParent;
    std::function<void(int, int)> append, prepend;            // (child, parent)
    std::function<void(int, int, int)> before, after;         // (child, neighbour, parent)
    std::function<void(int)> unlink;
    std::function<int(int)> head, tail, next, prev, up;
};

// Wraps the typed list functions in closures over ints. Each int becomes a handle through the
// handle's constructor, and each result comes back through index(). The link accessors return
// references to the stored fields, so head, tail, next, prev and up read the live links.
template <class C, class P>
ListKind Kind(const char* name, std::function<C()> newChild, std::function<P()> newParent,
              void (*append)(C, P), void (*prepend)(C, P), void (*before)(C, C, P), void (*after)(C, C, P),
              void (*unlink)(C), C& (*next)(C), C& (*prev)(C), P& (*up)(C), C& (*head)(P), C& (*tail)(P)) {
    ListKind k;
    k.name = name;
    k.newChild = [=] { return newChild().index(); };
    k.newParent = [=] { return newParent().index(); };
    k.append = [=](int c, int p) { append(C(c), P(p)); };
    k.prepend = [=](int c, int p) { prepend(C(c), P(p)); };
    k.before = [=](int c, int n, int p) { before(C(c), C(n), P(p)); };
    k.after = [=](int c, int n, int p) { after(C(c), C(n), P(p)); };
    k.unlink = [=](int c) { unlink(C(c)); };
    k.head = [=](int p) { return head(P(p)).index(); };
    k.tail = [=](int p) { return tail(P(p)).index(); };
    k.next = [=](int c) { return next(C(c)).index(); };
    k.prev = [=](int c) { return prev(C(c)).index(); };
    k.up = [=](int c) { return up(C(c)).index(); };
    return k;
}


// Regular and dynamic symbols use the same SYM_next, SYM_prev and SYM_img fields. Both lists
// therefore share one set of links, which is why a symbol on one cannot be put on the other.
std::vector<ListKind> Kinds() {
    std::function<IMG()> newImg = [] { return IMG_Alloc(); };
    std::function<SEC()> newSec = [] { return SEC_Alloc(); };
    std::function<RTN()> newRtn = [] { return RTN_Alloc(); };
    std::function<SYM()> newSym = [] { return SYM_Alloc(); };
    return {
        Kind<SEC, IMG>("sections", newSec, newImg, SEC_Append, SEC_Prepend, SEC_InsertBefore, SEC_InsertAfter,
                       SEC_Unlink, SEC_next, SEC_prev, SEC_img, IMG_sec_head, IMG_sec_tail),
        Kind<RTN, SEC>("routines", newRtn, newSec, RTN_Append, RTN_Prepend, RTN_InsertBefore, RTN_InsertAfter,
                       RTN_Unlink, RTN_next, RTN_prev, RTN_sec, SEC_rtn_head, SEC_rtn_tail),
        Kind<SYM, IMG>("regular symbols", newSym, newImg, REGSYM_Append, REGSYM_Prepend, REGSYM_InsertBefore,
                       REGSYM_InsertAfter, REGSYM_Unlink, SYM_next, SYM_prev, SYM_img, IMG_regsym_head,
                       IMG_regsym_tail),
        Kind<SYM, IMG>("dynamic symbols", newSym, newImg, DYNSYM_Append, DYNSYM_Prepend, DYNSYM_InsertBefore,
                       DYNSYM_InsertAfter, DYNSYM_Unlink, SYM_next, SYM_prev, SYM_img, IMG_dynsym_head,
                       IMG_dynsym_tail),
    };
}

// Operations on members a..e: "Aa" append a, "Pa" prepend a, "Bab" insert a before b, "Fab"
// insert a after b, "Ua" unlink a. Expected: the members from head to tail.
struct ListCase {
    const char* ops;
    const char* expected;
};

// Last row traced: abc, then unlink b gives ac, b before c gives abc, unlink a gives bc, a after b
// gives bac.
const ListCase listCases[] = {
    {"", ""},
    {"Aa", "a"},                    // append to an empty list: head and tail
    {"Pa", "a"},                    // prepend to an empty list: the same
    {"Aa Ab Ac", "abc"},
    {"Pa Pb Pc", "cba"},
    {"Aa Ab Ac Ub", "ac"},          // unlink in the middle
    {"Aa Ab Ac Ub Ua Uc", ""},      // down to empty again
    {"Aa Ab Ua", "b"},              // unlink the head
    {"Aa Ab Ub", "a"},              // unlink the tail
    {"Aa Ab Bca", "cab"},           // before the head: new head
    {"Aa Ab Bcb", "acb"},
    {"Aa Ab Fcb", "abc"},           // after the tail: new tail
    {"Aa Ab Fca", "acb"},
    {"Aa Ab Ac Ub Bbc Ua Fab", "bac"},  // re-linking overwrites the old neighbours
};

// Follows links from the head (or tail) until the nil index 0. The walk stops after 11 entries so
// that a cycle makes the test fail instead of hang.
std::vector<int> Walk(const ListKind& k, int parent, bool forward) {
    std::vector<int> out;
    for (int h = forward ? k.head(parent) : k.tail(parent); h != 0; h = forward ? k.next(h) : k.prev(h)) {
        out.push_back(h);
        if (out.size() > 10) break;
    }
    return out;
}

}  // namespace

// Every case runs on every container with a fresh parent and five fresh children. The result is
// checked in both directions, with each member's parent link and with nil ends.
TEST(Lists, OperationSequencesOnEveryContainer) {
    for (const ListKind& k : Kinds()) {
        for (const ListCase& c : listCases) {
            SCOPED_TRACE(std::string(k.name) + ": \"" + c.ops + "\"");
            const int parent = k.newParent();
            int member[5];
            for (int& m : member) m = k.newChild();
            // Maps a letter a..e to the matching child handle.
            auto h = [&](char letter) { return member[letter - 'a']; };
            std::istringstream ops(c.ops);
            std::string op;
            while (ops >> op) {
                switch (op[0]) {
                    case 'A': k.append(h(op[1]), parent); break;
                    case 'P': k.prepend(h(op[1]), parent); break;
                    case 'B': k.before(h(op[1]), h(op[2]), parent); break;
                    case 'F': k.after(h(op[1]), h(op[2]), parent); break;
                    case 'U': k.unlink(h(op[1])); break;
                }
            }
            std::vector<int> expected;
            for (const char* e = c.expected; *e; ++e) expected.push_back(h(*e));
            EXPECT_EQ(Walk(k, parent, true), expected);
            std::vector<int> backward(expected.rbegin(), expected.rend());
            EXPECT_EQ(Walk(k, parent, false), backward);
            for (int m : member) {
                const bool inList = std::find(expected.begin(), expected.end(), m) != expected.end();
                // Members never linked or later unlinked must have parent 0.
                EXPECT_EQ(k.up(m), inList ? parent : 0) << "member " << m;
            }
            if (!expected.empty()) {
                EXPECT_EQ(k.prev(expected.front()), 0);
                EXPECT_EQ(k.next(expected.back()), 0);
            }
        }
    }
}

// Unlink clears only the parent link and leaves prev and next as they were; the next Append
// overwrites both.
TEST(Lists, UnlinkKeepsOldNeighboursUntilRelinked) {
    IMG img = IMG_Alloc();
    SEC a = SEC_Alloc(), b = SEC_Alloc(), c = SEC_Alloc();
    SEC_Append(a, img);
    SEC_Append(b, img);
    SEC_Append(c, img);
    SEC_Unlink(b);
    EXPECT_EQ(SEC_prev(b), a);
    EXPECT_EQ(SEC_next(b), c);
    EXPECT_EQ(SEC_img(b), IMG_Invalid());
    SEC_Append(b, img);
    EXPECT_EQ(SEC_prev(b), c);
    EXPECT_EQ(SEC_next(b), SEC_Invalid());
}

TEST(Lists, ImageListOfTheApplication) {
    IMG a = IMG_Alloc(), b = IMG_Alloc(), c = IMG_Alloc();
    // Images hang off the application, so the list is read through APP_ImgHead and APP_ImgTail.
    IMG_Append(a, AppCurrent);
    IMG_InsertBefore(b, a, AppCurrent);
    IMG_InsertAfter(c, a, AppCurrent);
    EXPECT_EQ(APP_ImgHead(), b);
    EXPECT_EQ(IMG_Next(b), a);
    EXPECT_EQ(IMG_Next(a), c);
    EXPECT_EQ(APP_ImgTail(), c);
    EXPECT_EQ(IMG_Prev(c), a);
    IMG_Unlink(a);
    IMG_Unlink(b);
    IMG_Unlink(c);
    EXPECT_EQ(APP_ImgHead(), IMG_Invalid());
    EXPECT_EQ(APP_ImgTail(), IMG_Invalid());
}

// Misuse of the lists: each case sets up the records and then makes one bad call.
struct ListMisuse {
    // Each case runs one bad call, names the list primitive expected to report it, and gives the
    // exact assertion text.
    const char* name;
    std::function<void()> call;
    const char* function;
    const char* text;
};

TEST(ListsDeathTest, MisuseStopsWithTheAssertionText) {
    const ListMisuse cases[] = {
        {"append with nil parent", [] { SEC_Append(SEC_Alloc(), IMG_Invalid()); }, "DoublyLinkedInsertBefore",
         "assertion failed: parent != ParentNil\n"},
        {"prepend with nil parent", [] { SEC_Prepend(SEC_Alloc(), IMG_Invalid()); }, "DoublyLinkedInsertAfter",
         "assertion failed: parent != ParentNil\n"},
        {"append twice, other parent",
         [] {
             SEC s = SEC_Alloc();
             SEC_Append(s, IMG_Alloc());
             // The section already has a parent, so linking it under a second image fails the
             // parent check.
             SEC_Append(s, IMG_Alloc());
         },
         "DoublyLinkedInsertBefore", "assertion failed: GLUE::up(child) == ParentNil\n"},
        {"symbol on regular list appended to dynamic list",
         [] {
             IMG img = IMG_Alloc();
             SYM s = SYM_Alloc();
             REGSYM_Append(s, img);
             // The regular and dynamic lists share the parent link, so a symbol on one counts as
             // already linked.
             DYNSYM_Prepend(s, img);
         },
         "DoublyLinkedInsertAfter", "assertion failed: GLUE::up(child) == ParentNil\n"},
        {"before a member of another list",
         [] {
             SEC other = SEC_Alloc();
             SEC_Append(other, IMG_Alloc());
             // The neighbour belongs to another image than the parent passed.
             SEC_InsertBefore(SEC_Alloc(), other, IMG_Alloc());
         },
         "DoublyLinkedInsertBefore", "assertion failed: parent == GLUE::up(before)\n"},
        {"after a member of another list",
         [] {
             SEC other = SEC_Alloc();
             SEC_Append(other, IMG_Alloc());
             SEC_InsertAfter(SEC_Alloc(), other, IMG_Alloc());
         },
         "DoublyLinkedInsertAfter", "assertion failed: parent == GLUE::up(after)\n"},
        {"before a first member that is not the head",
         [] {
             IMG img = IMG_Alloc();
             SEC a = SEC_Alloc(), b = SEC_Alloc();
             SEC_Append(a, img);
             SEC_Append(b, img);
             SEC_prev(b) = SEC_Invalid();  // broken links
             SEC_InsertBefore(SEC_Alloc(), b, img);
         },
         "DoublyLinkedInsertBefore", "assertion failed: before == GLUE::head(parent)\n"},
        {"after a last member that is not the tail",
         [] {
             IMG img = IMG_Alloc();
             SEC a = SEC_Alloc(), b = SEC_Alloc();
             SEC_Append(a, img);
             SEC_Append(b, img);
             // a now looks like the last member, but the tail is b.
             SEC_next(a) = SEC_Invalid();
             SEC_InsertAfter(SEC_Alloc(), a, img);
         },
         "DoublyLinkedInsertAfter", "assertion failed: after == GLUE::tail(parent)\n"},
        {"unlink of a record in no list", [] { RTN_Unlink(RTN_Alloc()); }, "DoublyLinkedUnlink",
         "DoublyLinkedUnlink(): GLUE::up(child) != ParentNil fails\n"},
        {"unlink of a last member that is not the tail",
         [] {
             IMG img = IMG_Alloc();
             SEC a = SEC_Alloc(), b = SEC_Alloc();
             SEC_Append(a, img);
             SEC_Append(b, img);
             SEC_next(a) = SEC_Invalid();
             SEC_Unlink(a);
         },
         "DoublyLinkedUnlink", "DoublyLinkedUnlink(): child ==  GLUE::tail(parent) fails\n"},
        {"unlink of a first member that is not the head",
         [] {
             IMG img = IMG_Alloc();
             SEC a = SEC_Alloc(), b = SEC_Alloc();
             SEC_Append(a, img);
             SEC_Append(b, img);
             SEC_prev(b) = SEC_Invalid();
             SEC_Unlink(b);
         },
         "DoublyLinkedUnlink", "DoublyLinkedUnlink(): child ==  GLUE::head(parent) fails\n"},
    };
    for (const ListMisuse& c : cases) {
        SCOPED_TRACE(c.name);
        // Append is expected to report from the insert-before primitive and prepend from
        // insert-after, as the table records.
        EXPECT_EXIT(c.call(), testing::ExitedWithCode(DUZ_FATAL_EXIT_STATUS), FatalIn(c.function, c.text));
    }
}
