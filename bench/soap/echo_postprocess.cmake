# Our service writes its response elements unqualified; the baseline does the
# same so that both answers carry the same bytes.
file(READ "${SERVICE}" text)
string(REGEX REPLACE "\"ns:([A-Za-z]+Response)\", \"\"" "\"\\1\", \"\"" text "${text}")
file(WRITE "${SERVICE}" "${text}")
