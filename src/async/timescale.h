#pragma once

// Every time-out and pause of the program is written at its real length and
// passed through scaledMs(). The program runs at factor 1; a test that
// drives many slow failures shrinks them all at once with one factor.
void setTimeScale(double factor);
double timeScale();
// `ms` times the factor, rounded, never below 1 ms for a positive time.
int scaledMs(int ms);
