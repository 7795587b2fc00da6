/*
 * Declares High, an int function with no parameters, as include-check test data.
 */
#pragma once
int High();
