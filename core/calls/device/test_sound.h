// The test sound the audio settings play to check the chosen speakers.
//
// Two falling notes, E5 (659.25 Hz, 250 ms) then A5 (880 Hz, 350 ms), each with a 10 ms
// linear attack and an exponential decay and at most 0.2 of full scale, followed by 100 ms of
// silence: 33,600 samples of 48 kHz mono audio, a whole number of 10 ms blocks. Computed in
// single precision throughout, so every build gives the same samples. A pure function: any
// thread may call it.
#pragma once

#include <vector>

namespace corvane::calls::device {

std::vector<float> test_sound();

}  // namespace corvane::calls::device
