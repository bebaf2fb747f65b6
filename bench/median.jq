# The median of an array of numbers; bench scripts include it with
# jq -L bench 'include "median"; ...'.
def median: sort | if length % 2 == 1 then .[length / 2 | floor] else (.[length / 2 - 1] + .[length / 2]) / 2 end;
