// Intrusive doubly linked lists kept through handles.
//
// A member record holds up (its parent; nil while in no list), prev and next; a parent holds
// head and tail. A container (GLUE) names those links for one pair of record kinds. The nil
// link is the invalid handle 0. The list operations of the image model (SEC_Append, RTN_Unlink,
// ...) are declared in image_model/img_internal.h and defined in image_model/lists.cpp by
// DUZ_LIST_OPS, as instances of the three templates below.
#pragma once

#include "duz/messages.h"
#include "image_model/img_internal.h"

// The application record: parent of the image list. The kit keeps one application, APP(1);
// no part of the image model links an image into it.
inline constexpr APP AppCurrent = APP(1);
IMG& APP_img_head(APP app);
IMG& APP_img_tail(APP app);

// A container names the links of one list: each member's up, prev and next, the parent's head
// and tail.
#define DUZ_LIST_CONTAINER(NAME, CHILD_T, PARENT_T, UP, PREV, NEXT, HEAD, TAIL) \
    struct NAME {                                                            \
        typedef CHILD_T CHILD;                                               \
        typedef PARENT_T PARENT;                                             \
        static PARENT& up(CHILD c) { return UP(c); }                         \
        static CHILD& prev(CHILD c) { return PREV(c); }                      \
        static CHILD& next(CHILD c) { return NEXT(c); }                      \
        static CHILD& head(PARENT p) { return HEAD(p); }                     \
        static CHILD& tail(PARENT p) { return TAIL(p); }                     \
    };

DUZ_LIST_CONTAINER(APP_IMG_CONTAINER, IMG, APP, IMG_app, IMG_prev, IMG_next, APP_img_head, APP_img_tail)
DUZ_LIST_CONTAINER(IMG_SEC_CONTAINER, SEC, IMG, SEC_img, SEC_prev, SEC_next, IMG_sec_head, IMG_sec_tail)
DUZ_LIST_CONTAINER(SEC_RTN_CONTAINER, RTN, SEC, RTN_sec, RTN_prev, RTN_next, SEC_rtn_head, SEC_rtn_tail)
DUZ_LIST_CONTAINER(IMG_REGSYM_CONTAINER, SYM, IMG, SYM_img, SYM_prev, SYM_next, IMG_regsym_head, IMG_regsym_tail)
DUZ_LIST_CONTAINER(IMG_DYNSYM_CONTAINER, SYM, IMG, SYM_img, SYM_prev, SYM_next, IMG_dynsym_head, IMG_dynsym_tail)

// Links child in front of before (nil before: at the end) in parent's list.
template <class GLUE>
void DoublyLinkedInsertBefore(typename GLUE::CHILD child, typename GLUE::CHILD before, typename GLUE::PARENT parent) {
    typedef typename GLUE::CHILD CHILD;
    typedef typename GLUE::PARENT PARENT;
    const PARENT ParentNil = PARENT();
    const CHILD ChildNil = CHILD();
    ASSERTX(parent != ParentNil);
    ASSERTX(GLUE::up(child) == ParentNil);
    if (before == ChildNil) {
        CHILD old = GLUE::tail(parent);
        GLUE::tail(parent) = child;
        if (old != ChildNil)
            GLUE::next(old) = child;
        else
            GLUE::head(parent) = child;
        GLUE::prev(child) = old;
        GLUE::next(child) = ChildNil;
        GLUE::up(child) = parent;
        return;
    }
    ASSERTX(parent == GLUE::up(before));
    CHILD old = GLUE::prev(before);
    GLUE::prev(before) = child;
    if (old != ChildNil) {
        GLUE::next(old) = child;
    } else {
        ASSERTX(before == GLUE::head(parent));
        GLUE::head(parent) = child;
    }
    GLUE::prev(child) = old;
    GLUE::next(child) = before;
    GLUE::up(child) = parent;
}

// Links child behind after (nil after: at the front) in parent's list.
template <class GLUE>
void DoublyLinkedInsertAfter(typename GLUE::CHILD child, typename GLUE::CHILD after, typename GLUE::PARENT parent) {
    typedef typename GLUE::CHILD CHILD;
    typedef typename GLUE::PARENT PARENT;
    const PARENT ParentNil = PARENT();
    const CHILD ChildNil = CHILD();
    ASSERTX(parent != ParentNil);
    ASSERTX(GLUE::up(child) == ParentNil);
    if (after == ChildNil) {
        CHILD old = GLUE::head(parent);
        GLUE::head(parent) = child;
        if (old != ChildNil)
            GLUE::prev(old) = child;
        else
            GLUE::tail(parent) = child;
        GLUE::prev(child) = ChildNil;
        GLUE::next(child) = old;
        GLUE::up(child) = parent;
        return;
    }
    ASSERTX(parent == GLUE::up(after));
    CHILD old = GLUE::next(after);
    GLUE::next(after) = child;
    if (old != ChildNil) {
        GLUE::prev(old) = child;
    } else {
        ASSERTX(after == GLUE::tail(parent));
        GLUE::tail(parent) = child;
    }
    GLUE::prev(child) = after;
    GLUE::next(child) = old;
    GLUE::up(child) = parent;
}

// Takes child out of its list. Its prev and next keep their old values.
template <class GLUE>
void DoublyLinkedUnlink(typename GLUE::CHILD child) {
    typedef typename GLUE::CHILD CHILD;
    typedef typename GLUE::PARENT PARENT;
    const PARENT ParentNil = PARENT();
    const CHILD ChildNil = CHILD();
    PARENT parent = GLUE::up(child);
    ASSERT(parent != ParentNil, "DoublyLinkedUnlink(): GLUE::up(child) != ParentNil fails\n");
    CHILD n = GLUE::next(child);
    CHILD p = GLUE::prev(child);
    if (n != ChildNil) {
        GLUE::prev(n) = p;
    } else {
        ASSERT(child == GLUE::tail(parent), "DoublyLinkedUnlink(): child ==  GLUE::tail(parent) fails\n");
        GLUE::tail(parent) = p;
    }
    if (p != ChildNil) {
        GLUE::next(p) = n;
    } else {
        ASSERT(child == GLUE::head(parent), "DoublyLinkedUnlink(): child ==  GLUE::head(parent) fails\n");
        GLUE::head(parent) = n;
    }
    GLUE::up(child) = ParentNil;
}
