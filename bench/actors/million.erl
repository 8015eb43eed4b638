%% Many waiting processes: 1,000,000 processes each wait for one message and
%% send it back; the main process adds up the replies. Needs erl +P 2000000.
-module(million).
-export([main/0]).

main() ->
    Count = 1000000,
    Self = self(),
    Pids = [spawn(fun() -> receive M -> Self ! M end end) || _ <- lists:seq(1, Count)],
    lists:foreach(fun(P) -> P ! 1 end, Pids),
    Total = collect(Count, 0),
    io:format("~p~n", [Total]),
    halt().

collect(0, Total) -> Total;
collect(N, Total) -> receive M -> collect(N - 1, Total + M) end.
