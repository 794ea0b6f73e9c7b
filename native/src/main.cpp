/*
 * Starts the program by handing all of its work to run_app.
 */
#include "app/app.h"

// Falling off the end of main returns 0 once run_app returns.
int main() { tamberlync::app::run_app(); }
