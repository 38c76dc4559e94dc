/*
 * Traces the call and returns the result scripted for "talex".
 */
#include "tumo_pat.h"
#include "tumo_pat_env.h"

int TUMO_PAT_TalexPatchInit(void) {
  tumo_pat_trace("talex");
  return tumo_pat_result("talex");
}
