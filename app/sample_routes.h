#pragma once

#include <hs/http/http_types.h>
#include <hs/routing/router.h>

// Registers the eight routes of the sample application on `router`.
void register_sample_routes(hs::Router& router);

void handle_root(const hs::HttpRequest& request, hs::HttpResponse& response);
void handle_status(const hs::HttpRequest& request, hs::HttpResponse& response);
void handle_list_users(const hs::HttpRequest& request, hs::HttpResponse& response);
void handle_create_user(const hs::HttpRequest& request, hs::HttpResponse& response);

// The three item handlers read the route parameter "id" with a strict lookup: without it they
// throw std::out_of_range and leave the response untouched.
void handle_get_user(const hs::HttpRequest& request, hs::HttpResponse& response);
void handle_update_user(const hs::HttpRequest& request, hs::HttpResponse& response);
void handle_delete_user(const hs::HttpRequest& request, hs::HttpResponse& response);

// Plain-text summary of the parsed request: method code, path, query, header count, body length.
void handle_request_info(const hs::HttpRequest& request, hs::HttpResponse& response);
