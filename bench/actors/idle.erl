%% Memory of blocked processes: 100,000 processes wait in receive, then each
%% gets one message and ends.
-module(idle).
-export([main/0]).

main() ->
    Count = 100000,
    Pids = [spawn(fun() -> receive _ -> ok end end) || _ <- lists:seq(1, Count)],
    lists:foreach(fun(P) -> P ! 0 end, Pids),
    io:format("~p~n", [Count]),
    halt().
