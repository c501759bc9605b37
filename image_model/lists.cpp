// The list operations of images, sections, routines and symbols.
#include "image_model/lists.h"

namespace {
// The kit's one application record.
struct APP_STRUCT {
    IMG APP_img_head;
    IMG APP_img_tail;
};
APP_STRUCT appRecord;

APP_STRUCT& AppRecord(APP app) {
    ASSERT(app == AppCurrent, "no application record " + decstr(app.index()) + "\n");
    return appRecord;
}
}  // namespace

IMG& APP_img_head(APP app) { return AppRecord(app).APP_img_head; }
IMG& APP_img_tail(APP app) { return AppRecord(app).APP_img_tail; }

void IMG_Append(IMG child, APP parent) { DoublyLinkedInsertBefore<APP_IMG_CONTAINER>(child, IMG(), parent); }
void IMG_InsertBefore(IMG child, IMG before, APP parent) {
    DoublyLinkedInsertBefore<APP_IMG_CONTAINER>(child, before, parent);
}
void IMG_InsertAfter(IMG child, IMG after, APP parent) {
    DoublyLinkedInsertAfter<APP_IMG_CONTAINER>(child, after, parent);
}
void IMG_Unlink(IMG child) { DoublyLinkedUnlink<APP_IMG_CONTAINER>(child); }

void SEC_Append(SEC child, IMG parent) { DoublyLinkedInsertBefore<IMG_SEC_CONTAINER>(child, SEC(), parent); }
void SEC_Prepend(SEC child, IMG parent) { DoublyLinkedInsertAfter<IMG_SEC_CONTAINER>(child, SEC(), parent); }
void SEC_InsertBefore(SEC child, SEC before, IMG parent) {
    DoublyLinkedInsertBefore<IMG_SEC_CONTAINER>(child, before, parent);
}
void SEC_InsertAfter(SEC child, SEC after, IMG parent) {
    DoublyLinkedInsertAfter<IMG_SEC_CONTAINER>(child, after, parent);
}
void SEC_Unlink(SEC child) { DoublyLinkedUnlink<IMG_SEC_CONTAINER>(child); }

void RTN_Append(RTN child, SEC parent) { DoublyLinkedInsertBefore<SEC_RTN_CONTAINER>(child, RTN(), parent); }
void RTN_Prepend(RTN child, SEC parent) { DoublyLinkedInsertAfter<SEC_RTN_CONTAINER>(child, RTN(), parent); }
void RTN_InsertBefore(RTN child, RTN before, SEC parent) {
    DoublyLinkedInsertBefore<SEC_RTN_CONTAINER>(child, before, parent);
}
void RTN_InsertAfter(RTN child, RTN after, SEC parent) {
    DoublyLinkedInsertAfter<SEC_RTN_CONTAINER>(child, after, parent);
}
void RTN_Unlink(RTN child) { DoublyLinkedUnlink<SEC_RTN_CONTAINER>(child); }

void REGSYM_Append(SYM child, IMG parent) { DoublyLinkedInsertBefore<IMG_REGSYM_CONTAINER>(child, SYM(), parent); }
void REGSYM_Prepend(SYM child, IMG parent) { DoublyLinkedInsertAfter<IMG_REGSYM_CONTAINER>(child, SYM(), parent); }
void REGSYM_InsertBefore(SYM child, SYM before, IMG parent) {
    DoublyLinkedInsertBefore<IMG_REGSYM_CONTAINER>(child, before, parent);
}
void REGSYM_InsertAfter(SYM child, SYM after, IMG parent) {
    DoublyLinkedInsertAfter<IMG_REGSYM_CONTAINER>(child, after, parent);
}
void REGSYM_Unlink(SYM child) { DoublyLinkedUnlink<IMG_REGSYM_CONTAINER>(child); }

void DYNSYM_Append(SYM child, IMG parent) { DoublyLinkedInsertBefore<IMG_DYNSYM_CONTAINER>(child, SYM(), parent); }
void DYNSYM_Prepend(SYM child, IMG parent) { DoublyLinkedInsertAfter<IMG_DYNSYM_CONTAINER>(child, SYM(), parent); }
void DYNSYM_InsertBefore(SYM child, SYM before, IMG parent) {
    DoublyLinkedInsertBefore<IMG_DYNSYM_CONTAINER>(child, before, parent);
}
void DYNSYM_InsertAfter(SYM child, SYM after, IMG parent) {
    DoublyLinkedInsertAfter<IMG_DYNSYM_CONTAINER>(child, after, parent);
}
void DYNSYM_Unlink(SYM child) { DoublyLinkedUnlink<IMG_DYNSYM_CONTAINER>(child); }
