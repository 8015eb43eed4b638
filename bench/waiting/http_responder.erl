%% HTTP responder for wrk, the twin of http_responder.vrl: one process per
%% connection answers every request it reads with a fixed 200 response until
%% the client hangs up. Usage: erl -noshell -s http_responder main PORT
-module(http_responder).
-export([main/1]).

-define(RESPONSE, <<"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nok\n">>).

main([Port]) ->
    {ok, Listener} = gen_tcp:listen(list_to_integer(atom_to_list(Port)),
                                    [binary, {active, false}, {reuseaddr, true}, {backlog, 128}]),
    accept(Listener).

accept(Listener) ->
    {ok, Socket} = gen_tcp:accept(Listener),
    Pid = spawn(fun() -> receive go -> serve(Socket) end end),
    ok = gen_tcp:controlling_process(Socket, Pid),
    Pid ! go,
    accept(Listener).

serve(Socket) ->
    case gen_tcp:recv(Socket, 0) of
        {ok, _Request} ->
            gen_tcp:send(Socket, ?RESPONSE),
            serve(Socket);
        {error, _} ->
            gen_tcp:close(Socket)
    end.
