// Crafted files whose section headers, notes or symbols would make one of the image model's own
// loops cost the square of a count. They are small and well formed as far as the reader checks;
// the benchmarks list each at a size and at four times it, and the tests open the smaller ones.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The bytes of the layout named `name` for `count`, or nothing for an unknown name or a count
// the layout cannot hold (a file has at most 65,535 sections). The layouts:
//
//   fixup-walk    count code sections in pairs 16 bytes apart: the first of a pair starts a
//                 function symbol of size 16 whose last instruction runs 5 bytes into the second,
//                 an artificial routine that the routine map does not hold (the first routine's
//                 range covers its start). Every such routine has its start fixed up. Besides,
//                 4 x count one-byte functions in ".text" make the routine map large.
//   shared-notes  count ".note" sections that all cover one run of 2 x count GNU property notes.
//   nested-notes  count ".note" sections that all start at one run of count notes, the n-th
//                 ending after the n-th note.
//   note-starts   count ".note" sections over one run of notes, each starting at a note of its own
//                 (8 bytes after the one before) and ending at the run's end; each first note's
//                 descriptor covers half the run; a property in all of them sets both feature
//                 bits.
//   note-long-descriptor  two ".note" sections over one run of count KiB, the second starting
//                 16 bytes after the first, inside its first note's descriptor; both end at the
//                 run's end, and each first note's descriptor, of 8-byte properties, covers nearly
//                 all of it; a property in the middle sets both feature bits.
//   long-name     count sections whose names all point at one string of 25 x count bytes in
//                 ".shstrtab".
std::vector<uint8_t> SectionLayout(const std::string& name, uint32_t count);
// The layouts' names, separated by blanks.
std::string SectionLayoutNames();
