// The list operations of images, sections, routines and symbols, and a routine's block list.
#include "image_model/lists.h"

#include "duz/ins.h"

namespace {
// The kit's one application record.
struct APP_STRUCT {
    // Head and tail of the image list. The APP_IMG_CONTAINER operations assign to them through the
    // references that APP_img_head and APP_img_tail return.
    IMG APP_img_head;
    IMG APP_img_tail;
};
APP_STRUCT appRecord;

// Only AppCurrent is accepted, and any other handle fails the assertion, so every image-list
// operation shares this one record.
APP_STRUCT& AppRecord(APP app) {
    ASSERT(app == AppCurrent, "no application record " + decstr(app.index()) + "\n");
    return appRecord;
}
}  // namespace

IMG& APP_img_head(APP app) { return AppRecord(app).APP_img_head; }
IMG& APP_img_tail(APP app) { return AppRecord(app).APP_img_tail; }

// The operations of one list: append, insert before, insert after and unlink, and prepend for
// every list but the image list.
#define DUZ_LIST_OPS_NO_PREPEND(PREFIX, CONTAINER, CHILD_T, PARENT_T)                                   \
    void PREFIX##_Append(CHILD_T child, PARENT_T parent) {                                             \
        DoublyLinkedInsertBefore<CONTAINER>(child, CHILD_T(), parent);                                 \
    }                                                                                                  \
    void PREFIX##_InsertBefore(CHILD_T child, CHILD_T before, PARENT_T parent) {                       \
        DoublyLinkedInsertBefore<CONTAINER>(child, before, parent);                                    \
    }                                                                                                  \
    void PREFIX##_InsertAfter(CHILD_T child, CHILD_T after, PARENT_T parent) {                         \
        DoublyLinkedInsertAfter<CONTAINER>(child, after, parent);                                      \
    }                                                                                                  \
    void PREFIX##_Unlink(CHILD_T child) { DoublyLinkedUnlink<CONTAINER>(child); }
// Append is InsertBefore with a nil before, which links at the tail; Prepend is InsertAfter with a
// nil after, which links at the head.
#define DUZ_LIST_OPS(PREFIX, CONTAINER, CHILD_T, PARENT_T)                                              \
    DUZ_LIST_OPS_NO_PREPEND(PREFIX, CONTAINER, CHILD_T, PARENT_T)                                      \
    void PREFIX##_Prepend(CHILD_T child, PARENT_T parent) {                                            \
        DoublyLinkedInsertAfter<CONTAINER>(child, CHILD_T(), parent);                                  \
    }

// The image list gets Append, InsertBefore, InsertAfter and Unlink but no Prepend.
DUZ_LIST_OPS_NO_PREPEND(IMG, APP_IMG_CONTAINER, IMG, APP)
DUZ_LIST_OPS(SEC, IMG_SEC_CONTAINER, SEC, IMG)
DUZ_LIST_OPS(RTN, SEC_RTN_CONTAINER, RTN, SEC)
DUZ_LIST_OPS(REGSYM, IMG_REGSYM_CONTAINER, SYM, IMG)
DUZ_LIST_OPS(DYNSYM, IMG_DYNSYM_CONTAINER, SYM, IMG)

// The block list of a routine, which the instruction fetch fills and RTN_Close empties.
void BBL_Append(BBL bbl, RTN rtn) {
    // The old tail is read first because an invalid tail means the list is empty, and then bbl
    // also becomes the head. Example: appending A then B gives head=tail=A, then A.next=B,
    // B.prev=A, tail=B.
    BBL tail = RTN_bbl_tail(rtn);
    BBL_SetRtn(bbl, rtn);
    BBL_SetPrev(bbl, tail);
    BBL_SetNext(bbl, BBL_INVALID());
    if (BBL_Valid(tail))
        BBL_SetNext(tail, bbl);
    else
        RTN_bbl_head(rtn) = bbl;
    RTN_bbl_tail(rtn) = bbl;
}

// Unlike DoublyLinkedUnlink, this accepts a block whose routine is invalid: it still joins the
// neighbours but leaves every head and tail alone.
void BBL_Unlink(BBL bbl) {
    RTN rtn = BBL_rtn(bbl);
    BBL prev = BBL_prev(bbl);
    BBL next = BBL_next(bbl);
    if (BBL_Valid(prev))
        BBL_SetNext(prev, next);
    else if (RTN_Valid(rtn))
        RTN_bbl_head(rtn) = next;
    if (BBL_Valid(next))
        BBL_SetPrev(next, prev);
    else if (RTN_Valid(rtn))
        RTN_bbl_tail(rtn) = prev;
    // All three links are cleared so the block reads as belonging to no list, and BBL_Append can
    // link it again.
    BBL_SetPrev(bbl, BBL_INVALID());
    BBL_SetNext(bbl, BBL_INVALID());
    BBL_SetRtn(bbl, RTN_Invalid());
}
