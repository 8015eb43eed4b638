%% Ring benchmark: 500 processes pass a counter around the ring for 200 rounds.
-module(ring).
-export([main/0]).

main() ->
    Size = 500,
    Rounds = 200,
    First = lists:foldl(fun(_, Next) -> spawn(fun() -> ring_node(Next) end) end,
                        self(), lists:seq(1, Size)),
    Total = rounds(First, Rounds, 0),
    First ! -1,
    receive -1 -> ok end,
    io:format("~p~n", [Total]),
    halt().

ring_node(Next) ->
    receive
        N when N < 0 -> Next ! N;
        N -> Next ! N + 1, ring_node(Next)
    end.

rounds(_, 0, Total) -> Total;
rounds(First, R, Total) ->
    First ! 0,
    receive N -> rounds(First, R - 1, Total + N) end.
