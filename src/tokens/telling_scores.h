// The choice of the most telling token scores of a message: the few farthest from neutral (0.5),
// most telling first, that the scoring combines. Entries equally far from neutral keep the order
// in which they come (the order in which the message's tokens first occurred), so the same
// message always combines the same entries in the same order: 0.99 and 0.01 are equally telling,
// which of them makes the cut decides between spam and good, and the order of the combination
// decides the last bits of the score. Never throws but for std::bad_alloc.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

// Room for the choice, kept between messages so that its arrays are not allocated anew.
struct TellingRoom {
  std::vector<std::uint64_t> work;  // the selection's three buffers
  std::vector<double> kept;         // the insertion's list
  std::vector<std::uint32_t> picked;
  std::vector<std::uint32_t> level;
  // The largest distance from neutral of the message before: most messages have the same.
  double top = 0;
};

// Makes the room's lists as large as a choice among n scores needs, so that the first message
// with up to n scores does not grow them, and has the first choice guess that the farthest of
// its scores lies as far from neutral as usual_top (the guess only spares a pass when it holds).
void PrepareTellingRoom(TellingRoom& room, std::size_t n, std::size_t take, double usual_top);

// The scores of the take (at most n) most telling of the n scores, most telling first, into
// chosen. The scores are looked at once when the take most telling are all as far from neutral
// as the farthest (most messages), else a few times more to find how far the last one taken
// lies and to take them; a score that is not a number (which has no place in the order) sends
// the choice to ChooseTellingByInsertion.
void ChooseTelling(const double* scores, std::size_t n, std::size_t take, TellingRoom& room,
                   std::vector<double>& chosen);

// The same choice as ChooseTelling, each group of four entries looked at lane by lane: what
// ChooseTelling does where SSE2 is missing, built everywhere so that the two are held together.
void ChooseTellingLaneByLane(const double* scores, std::size_t n, std::size_t take,
                             TellingRoom& room, std::vector<double>& chosen);

// The same choice made one entry at a time into a list of the most telling so far, kept in order:
// the plain way, which decides for scores that are not numbers.
void ChooseTellingByInsertion(const double* scores, std::size_t n, std::size_t take,
                              TellingRoom& room, std::vector<double>& chosen);
